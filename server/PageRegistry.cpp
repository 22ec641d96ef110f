/*
 * Builds the page table: eight page classes, each registered under its address constant, with the
 * companies page set as the main page.
 */
#include "server/PageRegistry.h"
#include "pages/CompaniesPage.h"
#include "pages/CompanyActivationPage.h"
#include "pages/LoginPage.h"
#include "pages/NewAccountPage.h"
#include "pages/PageAddresses.h"
#include "pages/PasswordRecoveryPage.h"
#include "pages/PaymentRequestListPage.h"
#include "pages/PaymentRequestPage.h"
#include "pages/ProcessesPage.h"

namespace korvel::server {

using namespace korvel::pages;

web::PageTable RegisterPages() {
    web::PageTable t;
    // The null pointer only carries the type T; each registered factory makes a new page with
    // make_unique whenever it is called.
    auto add = [&t]<class T>(const std::string& address, T*) {
        t.Register(address, [] { return std::make_unique<T>(); });
    };
    add(kCompaniesPage, static_cast<CompaniesPage*>(nullptr));
    // The main page is named by the same address it was registered under.
    t.SetMainPage(kCompaniesPage);
    add(kLoginPage, static_cast<LoginPage*>(nullptr));
    add(kNewAccountPage, static_cast<NewAccountPage*>(nullptr));
    add(kPasswordRecoveryPage, static_cast<PasswordRecoveryPage*>(nullptr));
    add(kCompanyActivationPage, static_cast<CompanyActivationPage*>(nullptr));
    add(kProcessesPage, static_cast<ProcessesPage*>(nullptr));
    add(kPaymentRequestListPage, static_cast<PaymentRequestListPage*>(nullptr));
    add(kPaymentRequestPage, static_cast<PaymentRequestPage*>(nullptr));
    return t;
}

} // namespace korvel::server
