#pragma once
// The base of every control: a name, a kind name (the page design's kind), a tag,
// visible/enabled flags and text settings readable and writable by name, letter case
// aside (translation and language-file generation work on these).
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace korvel::web {

struct RenderContext {
    std::string FormId = "kform";
};

class Control {
  public:
    Control(std::string name, std::string kindName);
    virtual ~Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& KindName() const { return kindName_; }
    int Tag = 0;
    bool Visible = true;
    bool Enabled = true;
    std::string Hint;

    bool HasText(const std::string& setting) const;
    std::optional<std::string> GetText(const std::string& setting) const;
    bool SetText(const std::string& setting, const std::string& value);

    virtual void Render(std::ostream& out, const RenderContext& ctx) const = 0;
    // Takes the value the browser posted for this control, if any.
    virtual void ApplyPostedValue(const std::string& /*value*/) {}
    virtual bool TakesPostedValue() const { return false; }
    // Runs the handler for an event posted for this control; false when there is none.
    virtual bool Dispatch(const std::string& /*event*/, const std::string& /*arg*/) { return false; }

  protected:
    void AddTextSetting(const std::string& setting, std::string* field);
    std::string HtmlId() const { return "k_" + name_; }

  private:
    std::string name_, kindName_;
    std::vector<std::pair<std::string, std::string*>> texts_;
};

} // namespace korvel::web
