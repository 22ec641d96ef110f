/*
 * Login page: a language choice, user and password fields, and buttons to log in, recover a
 * password or create an account. Logging in asks the auth proxy for a token with both trimmed
 * fields. It then stores the token, the user and the encrypted password in the session, renews the
 * session id and closes the page.
 */
#include "formLogin.h"

#include "Passwords.h"
#include "WQB.Encrypt.h"
#include "WQB.IWLanguage.h"

using namespace web;

TfrmLogin::TfrmLogin() : TKorvelForm("frmLogin") {
    headerMain = Add<PageHeader>("headerMain");
    headerMain->Caption = "Bienvenido";
    selectLanguage = AddLanguageSelect();
    selectLanguage->OnChange = [this] { selectLanguageIWCGJQMSelectBoxList0EventsChange(); };
    lblIcon = Add<Label>("lblIcon",
                         "<img class=\"k-logo\" src=\"assets/logo.svg\" width=\"100\" height=\"100\" "
                         "alt=\"KorvelERP\" style=\"display:block;margin-left:auto;margin-right:auto\">");
    lblIcon->Tag = 98;
    ediUser = Add<Edit>("ediUser", "Usuario");
    ediPassword = Add<Edit>("ediPassword", "Contraseña", Edit::TInputType::Password);
    btnLogin = Add<Button>("btnLogin", "Inicia sesión");
    btnLogin->Theme = "b";
    btnLogin->OnClick = [this] { btnLoginJQMButtonOptionsEventsVClick(); };
    btnRecoverPassword = Add<Button>("btnRecoverPassword", "¿Olvidaste la contraseña?");
    btnRecoverPassword->Inline = btnRecoverPassword->Mini = true;
    btnRecoverPassword->OnClick = [this] { btnRecoverPasswordJQMButtonOptionsEventsVClick(); };
    btnCreateAccount = Add<Button>("btnCreateAccount", "Crear cuenta nueva");
    btnCreateAccount->Inline = btnCreateAccount->Mini = true;
    btnCreateAccount->Icon = "plus";
    btnCreateAccount->Theme = "d";
    btnCreateAccount->OnClick = [this] { btnCreateAccountJQMButtonOptionsEventsVClick(); };
    IWCGJQMPageFooter1 = Add<PageFooter>("IWCGJQMPageFooter1");
    Header = headerMain;
    Content = {selectLanguage, lblIcon, ediUser, ediPassword, btnLogin, btnRecoverPassword, btnCreateAccount};
    Footer = IWCGJQMPageFooter1;
}

void TfrmLogin::IWAppFormCreate() {
    CreateWithLanguageSelect(selectLanguage);
}

void TfrmLogin::selectLanguageIWCGJQMSelectBoxList0EventsChange() {
    LanguageChosen(selectLanguage);
}

void TfrmLogin::btnLoginJQMButtonOptionsEventsVClick() {
    auto* session = UserSession();
    const std::string user = Stripped(ediUser), password = Stripped(ediPassword);
    // The user name "LanguageCreate" sets the session's language code to "***" before the
    // empty-field check, so it happens even without a password.
    if (user == "LanguageCreate") session->LanguageCode = "***";
    // An empty user or password, after Stripped, ends the tap silently, with no message.
    if (user.empty() || password.empty()) return;
    TAuthTokensProxy auth(*session->GXDataClientAuth);
    const std::string token = auth.TokenCreate("LGN", PassMasterPIN_User, user, password, "", "");
    // An empty token leaves the session untouched and the page open, with no message.
    if (token.empty()) return;
    session->SetSecurityTokenUser(token);
    session->UserCredentials.User = user;
    // The session keeps the password encrypted with SessionCipherKey, as Base64 text.
    session->UserCredentials.PasswordEncrypt = EncryptBase64(password, SessionCipherKey);
    // A new session id after login: an id known before login is worth nothing after it.
    RenewSessionId();
    // Closing comes last, after the token, credentials and new session id are in place.
    Close();
}

void TfrmLogin::btnRecoverPasswordJQMButtonOptionsEventsVClick() {
    GoTo("LoginRecoverPassword.html");
}

void TfrmLogin::btnCreateAccountJQMButtonOptionsEventsVClick() {
    GoTo("LoginNewUser.html");
}
