/*
 * Asks for an email and has the login service send a password recovery to it, in the language
 * picked on the page. On success the page closes and a notice confirms it. The language select
 * follows the session's language on create and on show, and a choice in it switches the page's
 * language.
 */
#include "pages/PasswordRecoveryPage.h"

#include "i18n/PageTranslation.h"

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace korvel::i18n;

using namespace web;

PasswordRecoveryPage::PasswordRecoveryPage() : KorvelPage("frmLoginRecoverPassword") {
    headerMain = Add<PageHeader>("headerMain");
    headerMain->Caption = "Recuperar la contraseña";
    headerMain->LeftButton = BackButton([this] { OnBackTapped(); }, false);
    selectLanguage = AddLanguageSelect();
    selectLanguage->OnChange = [this] { OnLanguageChanged(); };
    lblIntro = Add<Label>("lblIntro", "<p>Te enviaremos una contraseña temporal</p>");
    ediEmail = Add<Edit>("ediEmail", "Correo electrónico", Edit::InputType::Email);
    btnPasswordRecover = Add<Button>("btnPasswordRecover", "Cambiar la contraseña");
    ediEmail->AutoFill = "email";
    btnPasswordRecover->Theme = "e";
    btnPasswordRecover->Default = true;
    btnPasswordRecover->OnClick = [this] { OnRecoverPasswordTapped(); };
    footerMain = Add<PageFooter>("footerMain");
    Header = headerMain;
    Content = {selectLanguage, lblIntro, ediEmail, btnPasswordRecover};
    Footer = footerMain;
}

void PasswordRecoveryPage::OnCreate() {
    // In the language chosen on the login page (Spanish when none was).
    FollowSessionLanguage(selectLanguage);
}

void PasswordRecoveryPage::OnShow() {
    KeepUpWithSessionLanguage(selectLanguage);
}

void PasswordRecoveryPage::OnLanguageChanged() {
    SwitchToChosenLanguage(selectLanguage);
}

void PasswordRecoveryPage::OnRecoverPasswordTapped() {
    const std::string email = Stripped(ediEmail);
    // An empty field ends the tap with no message.
    if (email.empty()) return;
    const std::string code = selectLanguage->SelectedValue();
    // Only a plausible address reaches the service; any other gets Msg002 in the selected
    // language.
    if (!PlausibleEmail(email)) return Alert(Message(code, "Msg002"));
    User()->EnsureServerToken();
    ServiceLoginProxy login(*User()->ServerServicesClient);
    // If this call throws, the page stays open, because Close and the notice come only after it
    // returns.
    login.LoginPasswordRecover(email, code);
    // The notice is read before Close and shown after it.
    const std::string message = Message(code, "Msg001");
    Close();
    Notify(message);
}

void PasswordRecoveryPage::OnBackTapped() {
    Close();
}

} // namespace korvel::pages
