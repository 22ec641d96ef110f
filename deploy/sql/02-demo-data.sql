-- Demo data: two entities, three companies, users with one, two or no companies,
-- requests in every status, a rejection comment and attachment rows.
SET NAMES utf8mb4;
INSERT INTO korvel_global.entities VALUES
 ('ENT0000001','Grupo Norte','korvel_ent_norte'),
 ('ENT0000002','Grupo Sur','korvel_ent_sur');
INSERT INTO korvel_global.entities_companies (`Id`,`Entity_Id`,`Company_Id`,`Country`,`Tax_Id`,`Company_Name`) VALUES
 ('EC00000001','ENT0000001','CMP0000001','MX','NOR900101AB1','Comercial Norte SA'),
 ('EC00000002','ENT0000001','CMP0000002','MX','LOG850505CD2','Logística del Valle SA'),
 ('EC00000003','ENT0000002','CMP0000003','MX','SUR770707EF3','Servicios del Sur & Cía');
INSERT INTO korvel_global.user_companies (`User_Id`,`EntityCompany_Id`) VALUES
 ('U000000001','EC00000001'),('U000000001','EC00000003'),('U000000002','EC00000002');
INSERT INTO korvel_global.backend_activation_codes VALUES ('EC00000002','ALTA-2026'),('EC00000003','SUR-7777');
INSERT INTO korvel_global.backend_users VALUES
 ('U000000004','olvido','pbkdf2-sha256$100000$99aa88bb77cc66dd55ee44ff33001122$c3d0505d558883510e50acf26d3c794c98eda189f82746dc398d1e2ee2189159','Usuario Olvidadizo','olvido@korvel.example','sp'),
 ('U000000001','demo','pbkdf2-sha256$100000$a1b2c3d4e5f60718293a4b5c6d7e8f90$52fd41c20b1bfd5d9f32a1173d87f03e427af7f7c00426ba0a6121ebd939b9a9','Demo User','demo@korvel.example','sp'),
 ('U000000002','ana','pbkdf2-sha256$100000$0f1e2d3c4b5a69788796a5b4c3d2e1f0$f2c443ab9f158e86f1447cd2172dde5e303d614d79808327ff4542ff1dcf727e','Ana Torres','ana@korvel.example','en'),
 ('U000000003','nocomp','pbkdf2-sha256$100000$11223344556677889900aabbccddeeff$4e5b08244157499db2a316b492a49600466d5928fd8cc3b80cb81b5a4b0056bb','Sin Empresa','nocomp@korvel.example','sp');
INSERT INTO korvel_ent_norte.process (`Id`,`Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Status`,`Last_Status_Info`,`Request_DateTime`,`Company`) VALUES
 ('0000000a01','TrPayReq','U000000001','PI','Papelería de oficina',0,'','2026-11-02 09:15:00','CMP0000001'),
 ('0000000a02','TrPayReq','U000000001','PI','Mantenimiento de montacargas',9,'','2026-11-03 10:00:00','CMP0000001'),
 ('0000000a03','TrPayReq','U000000001','PI','Renta de bodega noviembre',10,'','2026-11-04 11:30:00','CMP0000001'),
 ('0000000a04','TrPayReq','U000000001','PI','Servicio de limpieza',12,'','2026-11-05 08:45:00','CMP0000001'),
 ('0000000a05','TrPayReq','U000000001','PI','Fletes de octubre',20,'','2026-11-06 16:20:00','CMP0000001'),
 ('0000000a06','TrPayReq','U000000001','PI','Comidas de cliente',29,'','2026-11-07 13:05:00','CMP0000001'),
 ('0000000a07','TrPayReq','U000000001','PI','Licencias de software',70,'','2026-11-08 17:40:00','CMP0000001'),
 ('0000000a08','TrPayReq','U000000001','PI','Reembolso de viáticos',NULL,'','2026-11-09 12:00:00','CMP0000001'),
 ('0000000b01','TrPayReq','U000000002','PI','Combustible de reparto',0,'','2026-11-10 09:00:00','CMP0000002');
INSERT INTO korvel_ent_norte.comments (`Id`,`Comment_Type`,`Approve_Number`,`Comment`,`DateTime`,`User_Id`,`Link_Id`,`Company`) VALUES
 ('0000000c01','Approval',9,'Falta la factura en XML','2026-11-08 09:00:00','U000000009','0000000a06','CMP0000001'),
 ('0000000c02','Note',1,'Revisado por tesorería','2026-11-08 08:00:00','U000000009','0000000a06','CMP0000001');
INSERT INTO korvel_ent_norte.attachments (`Id`,`File_Name`,`Link_Id`,`Company`) VALUES
 ('0000000d01','factura-renta.pdf','0000000a03','CMP0000001'),
 ('0000000d02','factura-renta.xml','0000000a03','CMP0000001'),
 ('0000000d03','otra-empresa.pdf','0000000a03','CMP0000002'),
 ('0000000d04','factura-renta.xml','0000000a08','CMP0000001');
INSERT INTO korvel_ent_sur.process (`Id`,`Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Status`,`Last_Status_Info`,`Request_DateTime`,`Company`) VALUES
 ('0000000e01','TrPayReq','U000000001','PI','Honorarios <legales> & asesoría',21,'','2026-11-11 10:10:00','CMP0000003');
