/*
 * Creates a user account. The user name, the email and its confirmation, the full name and the
 * password typed twice are checked on the page, then sent to the login service with the language
 * chosen in the select. On success the page closes and a notice in that language confirms it; a
 * backend refusal becomes a user-facing error. OnCreate, OnShow and OnLanguageChanged keep the
 * select in step with the session's language.
 */
#include "pages/NewAccountPage.h"

#include "lib/UserError.h"

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace web;

NewAccountPage::NewAccountPage() : KorvelPage("frmLoginNewUser") {
    // Design order (the order the language base file lists them in).
    btnCreateAccount = Add<Button>("btnCreateAccount", "Crear cuenta");
    btnCreateAccount->Theme = "b";
    btnCreateAccount->Default = true;
    btnCreateAccount->OnClick = [this] { OnCreateAccountTapped(); };
    ediEmail = Add<Edit>("ediEmail", "Correo electrónico", Edit::InputType::Email);
    ediFullName = Add<Edit>("ediFullName", "Nombre completo");
    ediPassword = Add<Edit>("ediPassword", "Contraseña", Edit::InputType::Password);
    ediPasswordConfirm = Add<Edit>("ediPasswordConfirm", "Confirma tu contraseña", Edit::InputType::Password);
    ediUser = Add<Edit>("ediUser", "@Usuario");
    ediEmail->AutoFill = "email";
    ediFullName->AutoFill = "name";
    ediPassword->AutoFill = ediPasswordConfirm->AutoFill = "new-password";
    ediUser->AutoFill = "username";
    ediEmailConfirm =
        Add<Edit>("ediEmailConfirm", "Confirma el correo electrónico (escríbelo nuevamente, no lo copies)",
                  Edit::InputType::Email);
    ediEmailConfirm->AutoComplete = false;
    headerMain = Add<PageHeader>("headerMain");
    headerMain->Caption = "Crear Cuenta";
    headerMain->LeftButton = BackButton([this] { OnBackTapped(); }, false);
    selectLanguage = AddLanguageSelect();
    selectLanguage->OnChange = [this] { OnLanguageChanged(); };
    footerMain = Add<PageFooter>("footerMain");
    footerMain->Caption = "Korvel";
    Header = headerMain;
    // The page shows the controls in this order, not in the order they were added.
    Content = {selectLanguage, ediUser,     ediEmail,           ediEmailConfirm,
               ediFullName,    ediPassword, ediPasswordConfirm, btnCreateAccount};
    Footer = footerMain;
}

void NewAccountPage::OnCreate() {
    FollowSessionLanguage(selectLanguage);
}

void NewAccountPage::OnShow() {
    KeepUpWithSessionLanguage(selectLanguage);
}

void NewAccountPage::OnLanguageChanged() {
    SwitchToChosenLanguage(selectLanguage);
}

void NewAccountPage::OnCreateAccountTapped() {
    const std::string user = Stripped(ediUser), email = Stripped(ediEmail),
                      emailConfirm = Stripped(ediEmailConfirm), fullName = Stripped(ediFullName),
                      password = Stripped(ediPassword), passwordConfirm = Stripped(ediPasswordConfirm);
    // A missing field ends the tap with no message; the full name is not among the required
    // fields, so it may be sent empty.
    if (user.empty() || email.empty() || emailConfirm.empty() || password.empty() || passwordConfirm.empty())
        return;
    // The messages and the new account's language come from the select, so a language just chosen
    // on this page counts.
    const std::string code = selectLanguage->SelectedValue();
    // The first failing check alerts and stops, in this order: emails alike, then a plausible
    // email, then passwords alike. The backend is called only after all of them pass.
    if (email != emailConfirm) return Alert(Message(code, "Msg001"));
    if (!PlausibleEmail(email)) return Alert(Message(code, "Msg005"));
    if (password != passwordConfirm) return Alert(Message(code, "Msg002"));
    User()->EnsureServerToken();
    ServiceLoginProxy login(*User()->ServerServicesClient);
    try {
        login.LoginUserCreate(user, password, fullName, email, code);
    } catch (const BackendError& e) {
        // An outage keeps the service's own words; a refusal is said in the page's language,
        // and the backend's text goes to the error log only.
        if (e.Unavailable()) throw;
        // Status 409 is told as Msg004; any other refusal is told as Msg006.
        throw lib::UserFacingError(e.what(), Message(code, e.Status() == 409 ? "Msg004" : "Msg006"));
    }
    // The notice is read before Close and shown after it.
    const std::string message = Message(code, "Msg003");
    Close();
    Notify(message);
}

void NewAccountPage::OnBackTapped() {
    Close();
}

} // namespace korvel::pages
