#include "pages/NewAccountPage.h"

#include "i18n/PageTranslation.h"

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace korvel::i18n;

using namespace web;

NewAccountPage::NewAccountPage() : KorvelPage("frmLoginNewUser") {
    // Design order (the order the language base file lists them in).
    btnCreateAccount = Add<Button>("btnCreateAccount", "Crear cuenta");
    btnCreateAccount->Theme = "b";
    btnCreateAccount->OnClick = [this] { btnCreateAccountQMButtonOptionsEventsVClick(); };
    ediEmail = Add<Edit>("ediEmail", "Correo electrónico", Edit::InputType::Email);
    ediFullName = Add<Edit>("ediFullName", "Nombre completo");
    ediPassword = Add<Edit>("ediPassword", "Contraseña", Edit::InputType::Password);
    ediPasswordConfirm = Add<Edit>("ediPasswordConfirm", "Confirma tu contraseña", Edit::InputType::Password);
    ediUser = Add<Edit>("ediUser", "@Usuario");
    ediEmailConfirm =
        Add<Edit>("ediEmailConfirm", "Confirma el correo electrónico (escríbelo nuevamente, no lo copies)",
                  Edit::InputType::Email);
    ediEmailConfirm->AutoComplete = false;
    headerMain = Add<PageHeader>("headerMain");
    headerMain->Caption = "Crear Cuenta";
    headerMain->LeftButton = {true,       true,
                              "Regresar", "back",
                              false,      [this] { headerMainJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    selectLanguage = AddLanguageSelect();
    selectLanguage->OnChange = [this] { selectLanguageIWCGJQMSelectBoxList0EventsChange(); };
    footerMain = Add<PageFooter>("footerMain");
    footerMain->Caption = "Korvel";
    Header = headerMain;
    Content = {selectLanguage, ediUser,     ediEmail,           ediEmailConfirm,
               ediFullName,    ediPassword, ediPasswordConfirm, btnCreateAccount};
    Footer = footerMain;
}

void NewAccountPage::OnCreate() {
    CreateWithLanguageSelect(selectLanguage);
}

void NewAccountPage::selectLanguageIWCGJQMSelectBoxList0EventsChange() {
    LanguageChosen(selectLanguage);
}

void NewAccountPage::btnCreateAccountQMButtonOptionsEventsVClick() {
    const std::string user = Stripped(ediUser), email = Stripped(ediEmail),
                      emailConfirm = Stripped(ediEmailConfirm), fullName = Stripped(ediFullName),
                      password = Stripped(ediPassword), passwordConfirm = Stripped(ediPasswordConfirm);
    if (user.empty() || email.empty() || emailConfirm.empty() || password.empty() || passwordConfirm.empty())
        return;
    const std::string code = selectLanguage->SelectedValue();
    if (email != emailConfirm) return Alert(Msg(code, "Msg001"));
    if (password != passwordConfirm) return Alert(Msg(code, "Msg002"));
    ServiceLoginProxy login(*CurrentSession()->ServerServicesClient);
    login.LoginUserCreate(user, password, fullName, email, code);
    const std::string message = Msg(code, "Msg003");
    Close();
    Notify(message);
}

void NewAccountPage::headerMainJQMPageHeaderOptionsLeftButtonEventsVClick() {
    Close();
}

} // namespace korvel::pages
