/*
 * Builds the password recovery page, whose language follows its own selector rather than the
 * session. Submitting a non-empty e-mail asks the login service, through the session's server
 * client, to recover the password in the selected language. The page then closes and shows Msg001
 * in that same language.
 */
#include "formLoginRecoverPassword.h"

#include "WQB.IWLanguage.h"

using namespace web;

TfrmLoginRecoverPassword::TfrmLoginRecoverPassword() : TKorvelForm("frmLoginRecoverPassword") {
    headerMain = Add<PageHeader>("headerMain");
    headerMain->Caption = "Recuperar la contraseña";
    headerMain->LeftButton = {true,       true,
                              "Regresar", "back",
                              false,      [this] { headerMainJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    selectLanguage = AddLanguageSelect();
    selectLanguage->OnChange = [this] { selectLanguageIWCGJQMSelectBoxList0EventsChange(); };
    lblIntro = Add<Label>("lblIntro", "<p>Te enviaremos una contraseña temporal</p>");
    ediEmail = Add<Edit>("ediEmail", "Correo electrónico", Edit::TInputType::Email);
    btnPasswordRecover = Add<Button>("btnPasswordRecover", "Cambiar la contraseña");
    btnPasswordRecover->Theme = "e";
    btnPasswordRecover->OnClick = [this] { btnPasswordRecoverJQMButtonOptionsEventsVClick(); };
    footerMain = Add<PageFooter>("footerMain");
    Header = headerMain;
    Content = {selectLanguage, lblIntro, ediEmail, btnPasswordRecover};
    Footer = footerMain;
}

void TfrmLoginRecoverPassword::IWAppFormCreate() {
    // No login check runs here; GenerateWhenAsked comes before the selected language is applied.
    GenerateWhenAsked();
    // This page always opens in the language of its first entry, whatever the session's.
    ChangeLanguageFromFile(*this, LanguageFile(selectLanguage->SelectedValue()));
}

void TfrmLoginRecoverPassword::selectLanguageIWCGJQMSelectBoxList0EventsChange() {
    LanguageChosen(selectLanguage);
}

void TfrmLoginRecoverPassword::btnPasswordRecoverJQMButtonOptionsEventsVClick() {
    const std::string email = Stripped(ediEmail);
    // An address that is empty after stripping sends nothing and leaves the page open.
    if (email.empty()) return;
    // The code comes from the selector, not the session, and is used both for the service call and
    // for the message text.
    const std::string code = selectLanguage->SelectedValue();
    TServiceLoginProxy login(*UserSession()->GXDataClientServicesServer);
    // The service's return value is not read, so the same message appears whatever it answers.
    login.LoginPasswordRecover(email, code);
    // The message is fetched before Close, so Notify needs only this local copy and reads no
    // control of the closed page.
    const std::string message = Msg(code, "Msg001");
    Close();
    Notify(message);
}

void TfrmLoginRecoverPassword::headerMainJQMPageHeaderOptionsLeftButtonEventsVClick() {
    Close();
}
