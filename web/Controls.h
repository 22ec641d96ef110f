#pragma once
// The controls of the page model, as the page designs use them; each renders itself as
// jQuery Mobile 1.4.5 markup.
#include "web/Control.h"
#include "web/Html.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::web {

using Handler = std::function<void()>;

struct HeaderButton {
    bool Visible = false;
    bool Enabled = true;
    std::string Caption;
    std::string Icon;
    bool Mini = false;
    Handler OnClick;
};

class PageHeader : public Control {
  public:
    explicit PageHeader(std::string name) : Control(std::move(name), "TIWCGJQMPageHeader") {
        AddTextSetting("Caption", &Caption);
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption;
    HeaderButton LeftButton, RightButton;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
    bool Dispatch(const std::string& event, const std::string& arg) override;
};

class PageFooter : public Control {
  public:
    explicit PageFooter(std::string name) : Control(std::move(name), "TIWCGJQMPageFooter") {
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption; // HTML by design; not a translatable text
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

class Label : public Control {
  public:
    explicit Label(std::string name, std::string text = "")
        : Control(std::move(name), "TIWCGJQMLabel"), Text(std::move(text)) {
        AddTextSetting("Text", &Text);
        AddTextSetting("Hint", &Hint);
    }
    std::string Text; // HTML by design
    // A text that opens with a heading may show the part up to its next heading folded under
    // that heading (a disclosure the reader opens), open or closed; the rest follows as usual.
    enum class Fold { None, Open, Closed };
    Fold FirstPart = Fold::None;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

class Edit : public Control {
  public:
    enum class InputType { Text, Email, Password };
    Edit(std::string name, std::string caption, InputType type = InputType::Text)
        : Control(std::move(name), "TIWCGJQMEdit"), Caption(std::move(caption)), InputType(type) {
        AddTextSetting("Caption", &Caption);
        AddTextSetting("Text", &Text);
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption;
    std::string Text;
    InputType InputType;
    bool AutoComplete = true;
    // What a password manager or the phone may fill in ("username", "current-password",
    // "new-password", "email"); a password edit is taken as a new one when it is not said.
    std::string AutoFill;
    // The most the user may type, in the browser's count (UTF-16 units); the server keeps at
    // most that many characters and MaxBytes bytes (0: four per character), whole characters.
    size_t MaxLength = 1000;
    size_t MaxBytes = 0;
    // Shows how much of MaxLength is used, so the limit is never met unawares.
    bool ShowCount = false;
    // Shown and readable, never typed into: nothing posted for it is taken.
    bool ReadOnly = false;
    // A text edit whose text wraps and whose box grows with it (a textarea), for texts longer
    // than a line; Enter still does what it does in a one-line edit.
    bool Wraps = false;
    // Stores the text as typed when the browser leaves the page by any way (its Back, a
    // reload, a closed tab) or pauses typing: the page script posts the event "save".
    Handler OnSave;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
    bool TakesPostedValue() const override { return Visible && Enabled && !ReadOnly; }
    void ApplyPostedValue(const std::string& value) override;
    bool Dispatch(const std::string& event, const std::string& arg) override;
};

class Button : public Control {
  public:
    Button(std::string name, std::string caption)
        : Control(std::move(name), "TIWCGJQMButton"), Caption(std::move(caption)) {
        AddTextSetting("Caption", &Caption);
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption;
    std::string Icon;
    std::string Theme;
    bool Inline = false;
    bool Mini = false;
    // The page's main button: Enter (the phone keyboard's Go) in an edit of the page taps it.
    bool Default = false;
    // A button that stays pressed or not (a filter): a reader is told which.
    bool Toggle = false;
    bool Pressed = false;
    Handler OnClick;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
    bool Dispatch(const std::string& event, const std::string& arg) override;
};

struct SelectItem {
    std::string Caption, Value;
};

class SelectBox : public Control {
  public:
    explicit SelectBox(std::string name) : Control(std::move(name), "TIWCGJQMSelectBox") {
        AddTextSetting("Caption", &Caption);
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption;     // the control's own caption
    std::string ListCaption; // caption of its one list, shown as the label
    std::vector<SelectItem> Items;
    int SelectedIndex = -1; // none chosen: the first counts as selected
    Handler OnChange;
    std::string SelectedValue() const;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
    bool TakesPostedValue() const override { return Visible && Enabled; }
    void ApplyPostedValue(const std::string& value) override;
    bool Dispatch(const std::string& event, const std::string& arg) override;
};

struct ListItem {
    std::string Header, HeaderASide, Text, Description; // HTML by design
    std::string Theme;
    std::function<void(int index)> OnClick;
    // Opens this address in a new tab instead of a tap event (a file to look at).
    std::string Href;
    // Shown in the item below its link, not part of it (HTML by design).
    std::string After;
};

class ListView : public Control {
  public:
    explicit ListView(std::string name) : Control(std::move(name), "TIWCGJQMListView") {
        AddTextSetting("Hint", &Hint);
    }
    std::vector<ListItem> Items;
    bool Inset = true;
    // A list drawn a part at a time: the items drawn are numbered from FirstIndex, and the page
    // script adds them below the ones the browser already shows.
    int FirstIndex = 0;
    // Items a page writes itself, straight from its rows into the list's buffer, instead of
    // Items; a tap on one of them reaches OnItemTapped with its number.
    std::function<void(std::string& html)> WriteItems;
    std::function<void(int index)> OnItemTapped;
    // Bytes WriteItems is expected to add, reserved before it runs.
    size_t ExpectedBytes = 0;
    // Further data-* attributes of the list for the page script (names without "data-").
    std::vector<std::pair<std::string, std::string>> DataAttributes;
    // Shown below a list of Items while it has none (HTML: the page escapes what it puts in):
    // what the empty list means and what to do.
    std::string EmptyHtml;
    // The opening of a tappable item's link, as the list draws it (for WriteItems).
    void AppendTapLink(std::string& html, int index) const;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
    bool Dispatch(const std::string& event, const std::string& arg) override;
    // Once drawn, the items' texts may go: a tap still reaches its item's handler by index
    // until the list is filled again.
    void ReleaseTexts();
    // Empties the list (its items and the handlers kept by ReleaseTexts).
    void Clear();

  private:
    std::vector<std::function<void(int)>> released_;
};

// Mobile file upload button: allowed extensions, one file or several at once, optionally a
// second button that opens the phone's camera; each file travels in its own request, with its
// own progress bar and its own outcome shown in the browser.
class FileUpload : public Control {
  public:
    explicit FileUpload(std::string name) : Control(std::move(name), "TIWCGJQMFileUpload") {
        AddTextSetting("Caption", &Caption);
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption;
    std::vector<std::string> AllowedExtensions; // lower case, without dot
    bool Overwrite = true;
    std::string ButtonClass = "qq-jqm-upload-btn", ListClass = "cg-qq-upload-list",
                SuccessClass = "ui-state-highlight", FailClass = "ui-state-error";
    Handler OnSubmit;
    std::function<void(std::string& folder, std::string& fileName)> OnGetFileName;
    Handler OnComplete;
    std::vector<std::string> ReceivedFiles; // "name=full path", see SplitReceivedFile
    // Refusal messages; "%1" stands for the size limit or the list of extensions.
    std::string MsgTooLarge = "The file is larger than the allowed %1.";
    std::string MsgBadType = "Only files of these types can be uploaded: %1.";
    std::string MsgBadName = "The file name is not valid.";
    std::string MsgCutOff =
        "The transfer was interrupted before the whole file arrived; nothing was attached.";
    std::string MsgNotStored = "The file could not be stored on the server; nothing was attached.";
    std::string MsgExists = "A file named %1 was already uploaded.";
    std::string MsgStale = "This page has changed since it was opened; the file was not uploaded.";
    std::string MsgNoFile = "No file was received.";
    // What the page's script shows when the server's answer cannot be read, or the
    // connection failed; the page's language when the page sets them.
    std::string MsgNoAnswer = "El servidor no pudo recibir el archivo; intente de nuevo.";
    std::string MsgConnectionLost = "La conexión con el servidor falló.";
    // Several files may be picked at once.
    bool Multiple = false;
    // The caption of the camera button; none is shown while it is empty.
    std::string CameraCaption;
    // A JPEG photo whose long side is larger is scaled down in the browser before it is sent;
    // 0 sends photos as they are.
    int PhotoLongSide = 0;
    // What a file's line says once the file is attached.
    std::string MsgAttached = "Adjuntado.";
    // The cancel control of a file's line, what the line says once cancelled, and what a tap
    // that waits for the uploads says meanwhile.
    std::string MsgCancel = "Cancelar", MsgCancelled = "Cancelado; no se adjuntó nada.",
                MsgWaiting = "Esperando a que terminen las subidas.";
    // The largest file the server takes (0: no limit said): the browser refuses a larger one
    // before it is sent, with MsgTooLarge.
    uint64_t MaxBytes = 0;
    // "jpeg" is the same kind as "jpg", whatever the letter case.
    bool ExtensionAllowed(const std::string& fileName) const;
    // MsgBadType with the allowed extensions filled in.
    std::string BadTypeMessage() const;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

// Where a file that a page serves goes: the headers once, then the bytes as they come.
struct FileReply {
    std::function<void(const std::string& fileName, const std::string& mediaType)> Begin;
    std::function<void(const char* data, size_t size)> Write;
};

// Serves files of its page at FileServer::Address, under the URL base; renders nothing. The
// handler checks that the key names a file the session may read, and throws otherwise.
class FileServer : public Control {
  public:
    explicit FileServer(std::string name) : Control(std::move(name), "TKorvelFileServer") {}
    std::function<void(const std::string& key, FileReply& reply)> OnRequest;
    // The address of a file, relative to the URL base (and so to every page's address).
    std::string Address(int pageInstance, const std::string& key) const;
    // "$file/<page instance>/<control>/<key>": the route the application answers.
    static constexpr const char* kRoute = "$file/";
    void Render(std::ostream&, const RenderContext&) const override {}
};

// Containers: page regions, content, accordion and its tabs.
class Container : public Control {
  public:
    Container(std::string name, std::string kindName, std::string caption = "")
        : Control(std::move(name), std::move(kindName)), Caption(std::move(caption)) {
        AddTextSetting("Caption", &Caption);
        AddTextSetting("Hint", &Hint);
    }
    std::string Caption;
    std::vector<Control*> Children;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

// Kinds of the same toolkit that translation and generation know.
class UploadArea : public Control { // TIWCGJQFileUpload
  public:
    explicit UploadArea(std::string name) : Control(std::move(name), "TIWCGJQFileUpload") {
        AddTextSetting("Hint", &Hint);
    }
    std::string UploadButtonText, DragText;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

class Grid : public Control { // TIWCGJQGrid
  public:
    explicit Grid(std::string name) : Control(std::move(name), "TIWCGJQGrid") {
        AddTextSetting("Hint", &Hint);
    }
    std::vector<std::string> ColumnCaptions;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

class RadioGroup : public Control { // TIWCGJQRadioGroup, TIWDBRadioGroup
  public:
    RadioGroup(std::string name, std::string kindName) : Control(std::move(name), std::move(kindName)) {
        AddTextSetting("Hint", &Hint);
    }
    std::vector<std::string> Items;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

class GroupBox : public Control { // TIWCGGroupBox
  public:
    explicit GroupBox(std::string name) : Control(std::move(name), "TIWCGGroupBox") {
        AddTextSetting("Hint", &Hint);
    }
    std::string HeaderCaption;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

struct MenuItem {
    std::string Caption;
    std::vector<MenuItem> Items;
};

class Menu : public Control { // TIWCGJQMenu
  public:
    explicit Menu(std::string name) : Control(std::move(name), "TIWCGJQMenu") {
        AddTextSetting("Hint", &Hint);
    }
    std::vector<MenuItem> Items;
    void Render(std::ostream& out, const RenderContext& ctx) const override;
};

} // namespace korvel::web
