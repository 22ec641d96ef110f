#include "server/PageRegistry.h"
#include "pages/CompaniesPage.h"
#include "pages/CompanyActivationPage.h"
#include "pages/LoginPage.h"
#include "pages/NewAccountPage.h"
#include "pages/PasswordRecoveryPage.h"
#include "pages/PaymentRequestListPage.h"
#include "pages/PaymentRequestPage.h"
#include "pages/ProcessesPage.h"

namespace korvel::server {

using namespace korvel::pages;

web::PageTable RegisterPages() {
    web::PageTable t;
    auto add = [&t]<class T>(const std::string& address, T*) {
        t.Register(address, [] { return std::make_unique<T>(); });
    };
    add("", static_cast<CompaniesPage*>(nullptr));
    t.SetMainPage("");
    add("LoginUser.html", static_cast<LoginPage*>(nullptr));
    add("LoginNewUser.html", static_cast<NewAccountPage*>(nullptr));
    add("LoginRecoverPassword.html", static_cast<PasswordRecoveryPage*>(nullptr));
    add("LoginCompanyAdd.html", static_cast<CompanyActivationPage*>(nullptr));
    add("MainProcesses.html", static_cast<ProcessesPage*>(nullptr));
    add("TreasuryPaymentsRequestList.html", static_cast<PaymentRequestListPage*>(nullptr));
    add("TreasuryPaymentsRequest.html", static_cast<PaymentRequestPage*>(nullptr));
    return t;
}

} // namespace korvel::server
