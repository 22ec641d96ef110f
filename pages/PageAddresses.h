#pragma once
// The addresses the pages are registered and reached under (document names under the URL
// base; the companies page is the main page, at the base itself). Navigation names them by
// these constants, so that a wrong name fails to compile instead of at run time.

namespace korvel::pages {

inline constexpr char kCompaniesPage[] = "";
inline constexpr char kLoginPage[] = "LoginUser.html";
inline constexpr char kNewAccountPage[] = "LoginNewUser.html";
inline constexpr char kPasswordRecoveryPage[] = "LoginRecoverPassword.html";
inline constexpr char kCompanyActivationPage[] = "LoginCompanyAdd.html";
inline constexpr char kProcessesPage[] = "MainProcesses.html";
inline constexpr char kPaymentRequestListPage[] = "TreasuryPaymentsRequestList.html";
inline constexpr char kPaymentRequestPage[] = "TreasuryPaymentsRequest.html";

} // namespace korvel::pages
