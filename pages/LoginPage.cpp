#include "pages/LoginPage.h"
#include "pages/PageAddresses.h"

#include "lib/Passwords.h"
#include "lib/TextCipher.h"
#include "web/ClientAddresses.h"
#include "web/Html.h"
#include "web/WebSession.h"

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace korvel::lib;

using namespace web;

LoginPage::LoginPage() : KorvelPage("frmLogin") {
    headerMain = Add<PageHeader>("headerMain");
    headerMain->Caption = "Bienvenido";
    selectLanguage = AddLanguageSelect();
    selectLanguage->OnChange = [this] { OnLanguageChanged(); };
    lblIcon = Add<Label>("lblIcon"); // the logo, once the page has its session (OnCreate)
    lblIcon->Tag = 98;
    ediUser = Add<Edit>("ediUser", "Usuario");
    ediUser->AutoFill = "username";
    ediPassword = Add<Edit>("ediPassword", "Contraseña", Edit::InputType::Password);
    ediPassword->AutoFill = "current-password";
    btnLogin = Add<Button>("btnLogin", "Inicia sesión");
    btnLogin->Theme = "b";
    btnLogin->Default = true;
    btnLogin->OnClick = [this] { OnLoginTapped(); };
    btnRecoverPassword = Add<Button>("btnRecoverPassword", "¿Olvidaste la contraseña?");
    btnRecoverPassword->Inline = btnRecoverPassword->Mini = true;
    btnRecoverPassword->OnClick = [this] { OnRecoverPasswordTapped(); };
    btnCreateAccount = Add<Button>("btnCreateAccount", "Crear cuenta nueva");
    btnCreateAccount->Inline = btnCreateAccount->Mini = true;
    btnCreateAccount->Icon = "plus";
    btnCreateAccount->Theme = "d";
    btnCreateAccount->OnClick = [this] { OnCreateAccountTapped(); };
    IWCGJQMPageFooter1 = Add<PageFooter>("IWCGJQMPageFooter1");
    Header = headerMain;
    Content = {selectLanguage, lblIcon, ediUser, ediPassword, btnLogin, btnRecoverPassword, btnCreateAccount};
    Footer = IWCGJQMPageFooter1;
}

void LoginPage::OnCreate() {
    // The versioned address, as the page's icon has it: the logo is fetched once, then kept.
    lblIcon->Text = "<img class=\"k-logo\" src=\"" + HtmlEscape(Session().AssetPath("logo.svg")) +
                    "\" width=\"100\" height=\"100\" alt=\"KorvelERP\" "
                    "style=\"display:block;margin-left:auto;margin-right:auto\">";
    FollowSessionLanguage(selectLanguage);
}

void LoginPage::OnShow() {
    // A logged-in user (the phone's Back after the login, or the page's address) never sees
    // the login form: the page closes, and the user's own page beneath shows (the companies
    // page when there is none).
    if (User()->LoggedIn) return Close();
    KeepUpWithSessionLanguage(selectLanguage);
}

void LoginPage::OnLanguageChanged() {
    SwitchToChosenLanguage(selectLanguage);
}

void LoginPage::OnLoginTapped() {
    auto* session = User();
    const std::string user = Stripped(ediUser), password = Stripped(ediPassword);
    if (user == "LanguageCreate") session->LanguageCode = "***";
    if (user.empty() || password.empty()) return;
    // One message for every refusal: a stranger learns neither which of the two was wrong
    // nor whether a refusal came from the backend or from too many failures before.
    auto refuse = [this] { Alert(MessageOr("Msg001", "El usuario o la contraseña no son correctos.")); };
    // Addresses count as the connection limits count them: an IPv6 client by its /64.
    auto attempt = session->Throttle().Begin(user, web::ClientKey(Session().ClientAddress()));
    if (!attempt.Allowed()) return refuse();
    AuthTokensProxy auth(*session->AuthClient);
    const std::string token = auth.TokenCreate("LGN", kUserPassPhrase, user, password, "", "");
    if (token.empty()) {
        attempt.Failed();
        return refuse();
    }
    attempt.Succeeded();
    // Where this browser's expired session was, for the same user only.
    const std::optional<UserSession::Journey> journey = session->TakeJourney();
    // The journey starts anew: nothing of an earlier user's (or visit's) pages, company or
    // request stays in the session.
    session->ForgetJourney();
    session->SetSecurityTokenUser(token);
    session->Credentials.User = user;
    session->Credentials.PasswordEncrypt = EncryptBase64(password, kSessionCipherKey);
    // A new session id after login: an id known before login is worth nothing after it.
    RenewSessionId();
    if (journey && journey->User == user && ResumeJourney(*journey, password)) return;
    StartOver(kCompaniesPage);
}

bool LoginPage::ResumeJourney(const UserSession::Journey& journey, const std::string& password) {
    auto* session = User();
    // The company as choosing it on the companies page takes it; one the user no longer has
    // leaves the journey to start at the companies page.
    AuthTokensProxy auth(*session->AuthClient);
    std::string token;
    try {
        token = auth.TokenCreate("USR", kUserPassPhrase, journey.User, password, journey.EntityId,
                                 journey.CompanyId);
    } catch (const BackendError&) {
        return false;
    }
    if (token.empty()) return false;
    session->SetSecurityTokenUser(token);
    session->CompanyName = journey.CompanyName;
    session->CurrentRecord = journey.Record;
    // The companies page beneath, the page the user was on above it.
    WebSession& web = Session();
    web.CloseAllPages();
    web.ShowPage(kCompaniesPage);
    GoTo(journey.Address);
    return true;
}

void LoginPage::OnRecoverPasswordTapped() {
    GoTo(kPasswordRecoveryPage);
}

void LoginPage::OnCreateAccountTapped() {
    GoTo(kNewAccountPage);
}

} // namespace korvel::pages
