/*
 * Builds the page table the web layer serves: each page address is bound to a factory that makes a
 * new form of one type, and the empty address is named the main page.
 */
#include "ServerController.h"
#include "formLogin.h"
#include "formLoginCompanyAdd.h"
#include "formLoginNewUser.h"
#include "formLoginRecoverPassword.h"
#include "formMain.h"
#include "formMainProcesses.h"
#include "formTreasuryPaymentsRequest.h"
#include "formTreasuryPaymentsRequestList.h"

web::PageTable RegisterPages() {
    web::PageTable t;
    // The null pointer argument exists only so that T is deduced from the call; its value is never
    // read.
    auto add = [&t]<class T>(const std::string& address, T*) {
        t.Register(address, [] { return std::make_unique<T>(); });
    };
    add("", static_cast<TfrmMain*>(nullptr));
    t.SetMainPage("");
    add("LoginUser.html", static_cast<TfrmLogin*>(nullptr));
    add("LoginNewUser.html", static_cast<TfrmLoginNewUser*>(nullptr));
    add("LoginRecoverPassword.html", static_cast<TfrmLoginRecoverPassword*>(nullptr));
    add("LoginCompanyAdd.html", static_cast<TfrmLoginCompanyAdd*>(nullptr));
    add("MainProcesses.html", static_cast<TfrmMainProcesses*>(nullptr));
    add("TreasuryPaymentsRequestList.html", static_cast<TfrmTreasuryPaymentsRequestList*>(nullptr));
    add("TreasuryPaymentsRequest.html", static_cast<TfrmTreasuryPayments*>(nullptr));
    return t;
}
