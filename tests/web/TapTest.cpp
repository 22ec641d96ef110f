// Taps run once: every view of a page carries its tap number, a tap names it, and a tap that
// names another (sent twice, replayed, made on an older view) runs nothing; the current page
// comes back instead. Typed text kept by the script is no tap and is never refused.
#include "tests/support/TestSupport.h"
#include "web/Application.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

using namespace korvel::web;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Holds the handlers at their start while closed: the test lets them go once both taps are in
// the server.
class Gate {
  public:
    void Close() {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(m_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return !closed_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// A page with one of each kind of tap, all counted in lblRuns, and an edit that keeps what is
// typed (its saves counted in lblSaves).
class TapPage : public Page {
  public:
    TapPage(const std::string& name, Gate& gate) : Page(name), gate_(gate) {
        Header = Add<PageHeader>("header");
        Header->Caption = name;
        Header->RightButton = {true, true, "More", "plus", false, [this] { Run(); }};
        runs_ = Add<Label>("lblRuns", "0");
        saves_ = Add<Label>("lblSaves", "0");
        auto* count = Add<Button>("btnCount", "Count");
        count->OnClick = [this] { Run(); };
        auto* list = Add<ListView>("listPick");
        for (const char* text : {"One", "Two"}) {
            ListItem item;
            item.Text = text;
            item.OnClick = [this](int) { Run(); };
            list->Items.push_back(item);
        }
        auto* select = Add<SelectBox>("selPick");
        select->Items = {{"a", "a"}, {"b", "b"}};
        select->OnChange = [this] { Run(); };
        auto* next = Add<Button>("btnNext", "Next");
        next->OnClick = [this] {
            Run();
            GoTo("Next.html");
        };
        note_ = Add<Edit>("ediNote", "Note");
        note_->OnSave = [this] { saves_->Text = std::to_string(++saveCount_); };
        Content = {runs_, saves_, count, list, select, next, note_};
    }

  private:
    void Run() {
        gate_.Pass();
        runs_->Text = std::to_string(++runCount_);
    }
    Gate& gate_;
    Label *runs_, *saves_;
    Edit* note_;
    int runCount_ = 0, saveCount_ = 0;
};

struct TapServer {
    TempDir Dir;
    Gate Hold;
    std::unique_ptr<Application> App;
    std::string Origin;
    TapServer() {
        ServerConfig c;
        c.UrlBase = "/T/Taps/";
        c.HttpPort = 0;
        c.HttpsPort = 0;
        c.BindAddress = "127.0.0.1";
        c.LogDir = (Dir.Path / "logs").string();
        c.UploadTempDir = (Dir.Path / "uploads").string();
        c.AssetsDir = (Dir.Path / "assets").string();
        fs::create_directories(c.AssetsDir);
        std::ofstream(fs::path(c.AssetsDir) / "korvel.css") << "body{}";
        PageTable t;
        t.Register("", [this] { return std::make_unique<TapPage>("main", Hold); });
        t.Register("Next.html", [this] { return std::make_unique<TapPage>("next", Hold); });
        t.SetMainPage("");
        App = std::make_unique<Application>(c, std::move(t), [] { return std::make_unique<SessionData>(); });
        App->Start();
        Origin = "http://127.0.0.1:" + std::to_string(App->HttpPort());
    }
    // Until this many requests are being served, the one asking included.
    void AwaitInFlight(int requests) const {
        const std::string line = "korvel_requests_in_flight " + std::to_string(requests) + "\n";
        Browser monitor(Origin);
        while (monitor.Get("/T/Taps/metrics").Body.find(line) == std::string::npos)
            std::this_thread::yield();
    }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct TapKind {
    const char* name;
    const char* event;
    const char* arg;
};
const TapKind kTapKinds[] = {{"button", "btnCount", "click"},
                             {"list item", "listPick", "1"},
                             {"select change", "selPick", "change"},
                             {"header button", "header", "right"}};

// The page's form as the page last shown carries it, with an event.
Fields TapOf(const Browser& b, const std::string& event, const std::string& arg) {
    return {{"_token", b.Token()},
            {"_page", b.PageId()},
            {"_tap", b.TapNumber()},
            {"_event", event},
            {"_arg", arg}};
}

std::string Runs(const Response& r) {
    return StripTags(ElementHtml(r.Body, "k_lblRuns"));
}
std::string Saves(const Response& r) {
    return StripTags(ElementHtml(r.Body, "k_lblSaves"));
}
std::string TapNumberIn(const Response& r) {
    const auto at = r.Body.find("name=\"_tap\" value=\"");
    if (at == std::string::npos) return "";
    const auto from = at + 19;
    return r.Body.substr(from, r.Body.find('"', from) - from);
}

} // namespace

TEST(Taps, EveryViewCarriesThePagesTapNumberAndAGetLeavesItAsItIs) {
    TapServer s;
    Browser b(s.Origin);
    const std::string first = TapNumberIn(b.Get("/T/Taps/"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(TapNumberIn(b.Get("/T/Taps/")), first);
    // A tap moves it on, and the answer carries the new number.
    const std::string after = TapNumberIn(b.Event("btnCount", "click"));
    EXPECT_NE(after, first);
    EXPECT_EQ(TapNumberIn(b.Get("/T/Taps/")), after);
}

// Two identical taps in the server at the same time, on two connections (a double tap, or a
// flaky network sending one twice): the first runs, the second finds its number taken.
TEST(Taps, TwoIdenticalTapsSentTogetherRunOnce) {
    TapServer s;
    for (const bool script : {true, false})
        for (const auto& kind : kTapKinds) {
            SCOPED_TRACE(std::string(kind.name) + (script ? ", posted by the script" : ", a plain form"));
            Browser one(s.Origin);
            one.Get("/T/Taps/");
            Browser two(s.Origin);
            two.Cookie = one.Cookie;
            one.Tap = two.Tap = script;
            const Fields tap = TapOf(one, kind.event, kind.arg);
            const std::string number = one.TapNumber();
            s.Hold.Close();
            auto first = std::async(std::launch::async, [&] { return one.PostForm("/T/Taps/", tap); });
            auto second = std::async(std::launch::async, [&] { return two.PostForm("/T/Taps/", tap); });
            s.AwaitInFlight(3);
            s.Hold.Open();
            for (Response r : {first.get(), second.get()}) {
                EXPECT_EQ(r.Status, 200);
                EXPECT_EQ(H1(r.Body), "main");
                EXPECT_EQ(Runs(r), "1");
                EXPECT_NE(TapNumberIn(r), number);
            }
            EXPECT_EQ(Runs(one.Get("/T/Taps/")), "1");
        }
}

// A tap that comes again later, or names no number or one the page never gave, runs nothing:
// the page that is active comes back, with the number the next tap must name.
TEST(Taps, AStaleOrUnnumberedTapRunsNothingAndTheActivePageComesBack) {
    struct {
        const char* name;
        std::function<void(Fields&, const std::string& current)> change;
    } cases[] = {
        {"the same tap again", [](Fields&, const std::string&) {}},
        {"no number",
         [](Fields& f, const std::string&) { std::erase_if(f, [](auto& p) { return p.first == "_tap"; }); }},
        {"an empty number", [](Fields& f, const std::string&) { f[2].second = ""; }},
        {"a number not yet given",
         [](Fields& f, const std::string& current) { f[2].second = std::to_string(std::stoi(current) + 1); }},
        {"not a number", [](Fields& f, const std::string&) { f[2].second = "1x"; }},
        {"a negative number", [](Fields& f, const std::string&) { f[2].second = "-1"; }},
    };
    TapServer s;
    for (const bool script : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (script ? ", posted by the script" : ", a plain form"));
            Browser b(s.Origin);
            b.Tap = script;
            b.Get("/T/Taps/");
            Fields tap = TapOf(b, "btnCount", "click");
            ASSERT_EQ(Runs(b.PostForm("/T/Taps/", tap)), "1");
            const std::string current = b.TapNumber();
            c.change(tap, current);
            const Response r = b.PostForm("/T/Taps/", tap);
            EXPECT_EQ(r.Status, 200);
            EXPECT_EQ(H1(r.Body), "main");
            EXPECT_EQ(Runs(r), "1");
            EXPECT_EQ(TapNumberIn(r), current);
            // The number it shows is taken.
            EXPECT_EQ(Runs(b.Event("btnCount", "click")), "2");
        }
}

// A tap replayed after it led to another page runs nothing there either: the page now active
// comes back, not the one the tap was made on.
TEST(Taps, AReplayedTapThatLedElsewhereShowsThePageNowActive) {
    TapServer s;
    for (const bool script : {true, false}) {
        SCOPED_TRACE(script ? "posted by the script" : "a plain form");
        Browser b(s.Origin);
        b.Tap = script;
        b.Get("/T/Taps/");
        const Fields tap = TapOf(b, "btnNext", "click");
        EXPECT_EQ(H1(b.PostForm("/T/Taps/", tap).Body), "next");
        const Response again = b.PostForm("/T/Taps/", tap);
        EXPECT_EQ(H1(again.Body), "next");
        EXPECT_EQ(Runs(again), "0");
        // The main page, still open beneath, counted the first tap alone.
        EXPECT_EQ(Runs(b.Get("/T/Taps/")), "1");
    }
}

// Drawing a page again (a reload, the phone's Back, a second tab) is no tap: a tap made on an
// earlier view of it still runs.
TEST(Taps, ATapMadeBeforeThePageWasDrawnAgainRuns) {
    TapServer s;
    Browser b(s.Origin);
    b.Get("/T/Taps/");
    const Fields tap = TapOf(b, "listPick", "0");
    Browser tab(s.Origin);
    tab.Cookie = b.Cookie;
    tab.Get("/T/Taps/");
    b.Get("/T/Taps/");
    EXPECT_EQ(Runs(b.PostForm("/T/Taps/", tap)), "1");
}

// The script keeps typed text with the event "save" whenever typing pauses or the page goes:
// with any number or none, as often as it comes. It is no tap: the number stays.
TEST(Taps, SavesOfTypedTextAreNeverRefusedAndTakeNoNumber) {
    struct {
        const char* name;
        std::function<void(Fields&)> change;
    } cases[] = {
        {"as the script sends it, without a number",
         [](Fields& f) { std::erase_if(f, [](auto& p) { return p.first == "_tap"; }); }},
        {"with the number of the page", [](Fields&) {}},
        {"with a number the page is not at", [](Fields& f) { f[2].second = "0"; }},
    };
    TapServer s;
    Browser b(s.Origin);
    b.Get("/T/Taps/");
    const std::string number = b.TapNumber();
    const Fields tap = TapOf(b, "btnCount", "click");
    int saves = 0;
    for (const auto& c : cases)
        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(c.name);
            Fields save = TapOf(b, "ediNote", "save");
            save.emplace_back("ediNote", std::string(c.name) + std::to_string(again));
            c.change(save);
            Browser beacon(s.Origin);
            beacon.Cookie = b.Cookie;
            // The beacon's answer is not read; the page shows what it did.
            beacon.PostForm("/T/Taps/", save, false);
            const Response shown = b.Get("/T/Taps/");
            EXPECT_EQ(Saves(shown), std::to_string(++saves));
            EXPECT_NE(shown.Body.find(std::string(c.name) + std::to_string(again)), std::string::npos);
            EXPECT_EQ(TapNumberIn(shown), number);
        }
    EXPECT_EQ(Runs(b.PostForm("/T/Taps/", tap)), "1");
}
