#pragma once
// A page: a fixed set of controls in design order, laid out as header, content and
// footer, with create and show handlers. A page is handed the session that opens it and
// reaches it only through that reference.
#include "web/Controls.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvel::web {

class WebSession;

class Page {
  public:
    explicit Page(std::string pageName) : name_(std::move(pageName)) {}
    virtual ~Page() = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The page name (section of the language files), e.g. "frmLogin".
    const std::string& Name() const { return name_; }
    // The document name the page is registered under ("" for the main page).
    const std::string& Address() const { return address_; }
    int InstanceId() const { return instanceId_; }
    // Called by the session that opens the page, before any of its handlers runs: the
    // session, the document name it was opened under and its instance number in it.
    void Open(WebSession& session, std::string address, int instanceId);
    // The session that opened the page; an error for a page no session opened.
    WebSession& Session() const;
    bool Opened() const { return session_ != nullptr; }

    // The number of the next tap the page takes. Every view carries it, a tap names it, and
    // a tap that names another (sent twice, replayed, made on an older view) runs nothing.
    int TapNumber() const { return tapNumber_; }
    // True, and the number moves on, when the tap names the current number.
    bool TakeTap(int tapNumber);

    // Controls in design order (the order the page created them).
    const std::vector<Control*>& Controls() const { return designOrder_; }
    Control* FindControl(const std::string& name) const;

    virtual void OnCreate() {}
    virtual void OnShow() {}
    // After the page was drawn: what only the drawing needed may go (the texts of a long
    // list), so that a session keeps what its handlers need and not what it showed.
    virtual void OnDrawn() {}
    // Drawn again without its show handler (right after a post): what OnDrawn let go is made
    // again.
    virtual void OnRedraw() {}
    // The record the page shows ("" for none). Every drawing of the page names it, so that a
    // post from a view of another record (another tab, or a view the page has since left) is
    // told apart from one of this view.
    virtual std::string RecordId() const { return ""; }
    // What was posted from a view of this page's address that showed another record: what was
    // typed there is kept for that record when it can be. The sentence for the user says what
    // became of it ("" when nothing was typed there).
    // Keeps what was typed in the page's edits as their own saves keep it (the page is left
    // without a tap of its own, e.g. by the browser's Back).
    void KeepTyped();
    virtual std::string KeepInputOfRecord(const std::string& /*record*/,
                                          const std::map<std::string, std::string>& /*values*/) {
        return "";
    }

    void Render(std::ostream& out, const RenderContext& ctx) const;

    // Navigation and messages, as handlers use them.
    void Close();                          // discard this page; the one beneath shows again
    void GoTo(const std::string& address); // send the browser to a page address
    // GoTo a new instance of the page: one still open (left by the browser's Back or another
    // tab) is discarded first, so the page is created again for what it is opened for now.
    void GoToNew(const std::string& address);
    // Every open page of the session is discarded (this one too) and the browser goes to a new
    // instance of the page: nothing an earlier journey left waits beneath it.
    void StartOver(const std::string& address);
    void Alert(const std::string& message);  // a dialog the user closes
    void Notify(const std::string& message); // a success note shown for 10 s
    void EndSession(const std::string& url); // discard the session, send the browser to url
    void RenewSessionId();                   // a new session id at the next response

    std::string Title;             // document title; the header caption when empty
    PageHeader* Header = nullptr;  // layout: header bar,
    std::vector<Control*> Content; // the content region in display order,
    PageFooter* Footer = nullptr;  // and the footer bar

  protected:
    template <class T, class... A> T* Add(A&&... args) {
        auto c = std::make_unique<T>(std::forward<A>(args)...);
        T* raw = c.get();
        designOrder_.push_back(raw);
        owned_.push_back(std::move(c));
        return raw;
    }

  private:
    WebSession* session_ = nullptr;
    std::string name_, address_;
    int instanceId_ = 0;
    int tapNumber_ = 1;
    std::vector<std::unique_ptr<Control>> owned_;
    std::vector<Control*> designOrder_;
};

} // namespace korvel::web
