-- Tables of the ERP that the system reads and writes, as it uses them, plus the
-- reference backend's own tables. For the tests and the demo only: the system itself
-- never creates tables.
SET NAMES utf8mb4;

CREATE DATABASE IF NOT EXISTS korvel_global CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS korvel_global.entities (
  `Entity_Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `Entity_Name` VARCHAR(100) NOT NULL,
  `Database_Name` VARCHAR(64) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_global.entities_companies (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `Entity_Id` VARCHAR(10) NOT NULL,
  `Company_Id` VARCHAR(10) NOT NULL,
  `Country` VARCHAR(3) NOT NULL DEFAULT 'MX',
  `Tax_Id` VARCHAR(20) NOT NULL,
  `Company_Name` VARCHAR(150) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_global.user_companies (
  `Id` INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `User_Id` VARCHAR(10) NOT NULL,
  `EntityCompany_Id` VARCHAR(10) NOT NULL,
  KEY (`User_Id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
-- Reference backend: accounts, activation codes, mail it would send.
CREATE TABLE IF NOT EXISTS korvel_global.backend_users (
  `User_Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `User_Name` VARCHAR(100) NOT NULL UNIQUE,
  `Password_Hash` VARCHAR(200) NOT NULL,
  `Full_Name` VARCHAR(150) NOT NULL DEFAULT '',
  `Email` VARCHAR(200) NOT NULL UNIQUE,
  `Language` VARCHAR(5) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_global.backend_activation_codes (
  `EntityCompany_Id` VARCHAR(10) NOT NULL,
  `Activation_Code` VARCHAR(40) NOT NULL,
  PRIMARY KEY (`EntityCompany_Id`, `Activation_Code`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_global.backend_outbox (
  `Id` INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `Recipient` VARCHAR(200) NOT NULL,
  `Subject` VARCHAR(200) NOT NULL,
  `Body` TEXT NOT NULL,
  `Created` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE DATABASE IF NOT EXISTS korvel_ent_norte CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS korvel_ent_norte.process (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `Process_Type` VARCHAR(20) NOT NULL,
  `User_Id` VARCHAR(10) NOT NULL,
  `Parameters_0` VARCHAR(100) NULL,
  `Parameters_1` TEXT NULL,
  `Parameters_2` VARCHAR(100) NULL DEFAULT '',
  `Status` INT NULL,
  `Last_Status_Info` TEXT NULL,
  `Request_DateTime` DATETIME NULL,
  `Company` VARCHAR(10) NOT NULL,
  KEY (`User_Id`, `Company`),
  -- The request list reads a user's requests of a company newest first, a part at a time.
  KEY `process_list` (`User_Id`, `Company`, `Process_Type`, `Request_DateTime`, `Id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_ent_norte.comments (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `Comment_Type` VARCHAR(20) NULL,
  `Approve_Number` INT NULL,
  `Comment` TEXT NULL,
  `DateTime` DATETIME NULL,
  `User_Id` VARCHAR(10) NULL,
  `Link_Id` VARCHAR(10) NOT NULL,
  `Company` VARCHAR(10) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_ent_norte.attachments (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `File_Name` VARCHAR(255) NOT NULL,
  `Link_Id` VARCHAR(10) NOT NULL,
  `Company` VARCHAR(10) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_ent_norte.inbox (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `File_Name` VARCHAR(255) NOT NULL,
  `Link_Id` VARCHAR(100) NOT NULL,
  `Company` VARCHAR(10) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE DATABASE IF NOT EXISTS korvel_ent_sur CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS korvel_ent_sur.process (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `Process_Type` VARCHAR(20) NOT NULL,
  `User_Id` VARCHAR(10) NOT NULL,
  `Parameters_0` VARCHAR(100) NULL,
  `Parameters_1` TEXT NULL,
  `Parameters_2` VARCHAR(100) NULL DEFAULT '',
  `Status` INT NULL,
  `Last_Status_Info` TEXT NULL,
  `Request_DateTime` DATETIME NULL,
  `Company` VARCHAR(10) NOT NULL,
  KEY (`User_Id`, `Company`),
  -- The request list reads a user's requests of a company newest first, a part at a time.
  KEY `process_list` (`User_Id`, `Company`, `Process_Type`, `Request_DateTime`, `Id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_ent_sur.comments (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `Comment_Type` VARCHAR(20) NULL,
  `Approve_Number` INT NULL,
  `Comment` TEXT NULL,
  `DateTime` DATETIME NULL,
  `User_Id` VARCHAR(10) NULL,
  `Link_Id` VARCHAR(10) NOT NULL,
  `Company` VARCHAR(10) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_ent_sur.attachments (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `File_Name` VARCHAR(255) NOT NULL,
  `Link_Id` VARCHAR(10) NOT NULL,
  `Company` VARCHAR(10) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS korvel_ent_sur.inbox (
  `Id` VARCHAR(10) NOT NULL PRIMARY KEY,
  `File_Name` VARCHAR(255) NOT NULL,
  `Link_Id` VARCHAR(100) NOT NULL,
  `Company` VARCHAR(10) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
