#include "lib/InvoiceXml.h"

// Debian's expat is built with DTD support; this declares the calls that come with it
// (the protection against entity amplification among them).
#define XML_DTD
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace korvel::lib {

namespace {
constexpr std::string_view kCfdi33 = "http://www.sat.gob.mx/cfd/3";
constexpr std::string_view kCfdi40 = "http://www.sat.gob.mx/cfd/4";
constexpr std::string_view kStamp = "http://www.sat.gob.mx/TimbreFiscalDigital";
// The tax authority's longest field that the summary shows (a name) is 254 characters; a
// longer value is not what a real invoice holds.
constexpr size_t kMaxFieldBytes = 1024;
// Shapes no real invoice has, refused before the parser sees them: the parser takes a whole
// tag in before it tells of any of it, so a tag of a million attributes costs the parser's time
// however early its handler would refuse. The largest values an invoice holds are its
// certificate and seals (a few KB); its root declares a dozen namespaces and carries some
// twenty attributes.
constexpr size_t kMaxAttributeBytes = 64 * 1024;
constexpr size_t kMaxAttributesPerElement = 256;
constexpr size_t kMaxNamespaceDeclarations = 64; // on one element
constexpr size_t kMaxCommentBytes = 64 * 1024;
// Between a namespace and a local name in the names the parser hands over. No XML 1.0
// document can hold this character, so it cannot come from a namespace itself.
constexpr char kNamespaceSeparator = '\x01';

struct Name {
    std::string_view Uri, Local;
};
Name SplitName(const XML_Char* name) {
    const std::string_view full(name);
    const auto cut = full.rfind(kNamespaceSeparator);
    if (cut == std::string_view::npos) return {{}, full};
    return {full.substr(0, cut), full.substr(cut + 1)};
}

bool SameAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads the summary as the elements pass by; matches namespaces by their URI, whatever the
// prefixes. Anything suspicious spoils the result and stops the parser.
class SummaryReader {
  public:
    explicit SummaryReader(XML_Parser parser) : parser_(parser) {
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &OnStart, &OnEnd);
        XML_SetXmlDeclHandler(parser, &OnXmlDeclaration);
        XML_SetStartDoctypeDeclHandler(parser, &OnDoctype);
        XML_SetEntityDeclHandler(parser, &OnEntityDeclaration);
        XML_SetSkippedEntityHandler(parser, &OnSkippedEntity);
        XML_SetExternalEntityRefHandler(parser, &OnExternalEntity);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        // Whatever slips past the checks expands to little before the parser stops.
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 2.0f);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 65536);
    }

    InvoiceSummary Summary;
    bool Root = false, Issuer = false, Receiver = false, Stamp = false, Spoiled = false;

  private:
    static SummaryReader& Of(void* data) { return *static_cast<SummaryReader*>(data); }

    void Spoil() {
        if (!Spoiled) XML_StopParser(parser_, XML_FALSE);
        Spoiled = true;
    }

    static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        Of(data).Start(SplitName(name), attributes);
    }
    static void XMLCALL OnEnd(void* data, const XML_Char*) {
        auto& self = Of(data);
        if (self.depth_ > 0) --self.depth_;
        if (self.depth_ == 1) self.inComplement_ = false;
    }
    // An invoice is UTF-8 (plain ASCII is too); one declared in another encoding is a file.
    static void XMLCALL OnXmlDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
        if (encoding && !SameAscii(encoding, "UTF-8") && !SameAscii(encoding, "US-ASCII")) Of(data).Spoil();
    }
    // A document type is refused: its entities are never to be expanded, nor anything loaded.
    static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Of(data).Spoil();
    }
    static void XMLCALL OnEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
        Of(data).Spoil();
    }
    static void XMLCALL OnSkippedEntity(void* data, const XML_Char*, int) { Of(data).Spoil(); }
    static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
        Of(XML_GetUserData(parser)).Spoil();
        return XML_STATUS_ERROR;
    }

    void Start(Name name, const XML_Char** attributes) {
        const size_t depth = depth_++;
        if (Spoiled) return;
        if (depth == 0) {
            // The version names the namespace it belongs to: a 3.2 under 3.3's is no 3.3.
            if (name.Local != "Comprobante") return;
            const std::string version = Read(attributes, "Version");
            if (!(name.Uri == kCfdi33 && version == "3.3") && !(name.Uri == kCfdi40 && version == "4.0"))
                return;
            Root = true;
            namespace_ = name.Uri;
            Summary.Version = version;
            Summary.Total = Read(attributes, "Total");
            Summary.Currency = Read(attributes, "Moneda");
            Summary.Date = Read(attributes, "Fecha");
            return;
        }
        if (!Root) return;
        if (depth == 1) {
            if (name.Uri != namespace_) return;
            if (name.Local == "Emisor" && !Issuer) {
                Issuer = true;
                Summary.IssuerTaxId = Read(attributes, "Rfc");
                Summary.IssuerName = Read(attributes, "Nombre");
            } else if (name.Local == "Receptor" && !Receiver) {
                Receiver = true;
                Summary.ReceiverTaxId = Read(attributes, "Rfc");
            } else if (name.Local == "Complemento") {
                inComplement_ = true;
            }
            return;
        }
        // The stamp counts only in the invoice's own complement, never in a look-alike.
        if (depth == 2 && inComplement_ && name.Uri == kStamp && name.Local == "TimbreFiscalDigital" &&
            !Stamp) {
            Stamp = true;
            Summary.Uuid = Read(attributes, "UUID");
        }
    }

    // An attribute without a prefix, which has no namespace.
    std::string Read(const XML_Char** attributes, std::string_view name) {
        for (const XML_Char** a = attributes; *a; a += 2)
            if (name == a[0]) {
                std::string value = a[1];
                if (value.size() > kMaxFieldBytes) Spoil();
                return value;
            }
        return "";
    }

    XML_Parser parser_;
    size_t depth_ = 0;
    bool inComplement_ = false;
    std::string namespace_;
};

// Shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0, n = s.size(); i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the byte after the lead
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > n || p[i + 1] < low || p[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// The markup's shapes within the limits above, in one pass over the bytes. It splits the text
// as a parser does wherever the text is well-formed; what it misreads elsewhere the parser
// refuses anyway.
bool ShapesWithinLimits(std::string_view xml) {
    for (size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i)) {
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<!--")) {
            const size_t end = xml.find("-->", i + 4);
            if (end == std::string_view::npos || end - (i + 4) > kMaxCommentBytes) return false;
            i = end + 3;
        } else if (rest.starts_with("<![CDATA[") || rest.starts_with("<?")) {
            const std::string_view close = rest[1] == '?' ? "?>" : "]]>";
            const size_t end = xml.find(close, i + 2);
            if (end == std::string_view::npos) return false;
            i = end + close.size();
        } else if (rest.starts_with("</") || rest.starts_with("<!")) {
            i += 2;
        } else {
            // A start tag: every "=" outside quotes is one attribute's.
            size_t attributes = 0, namespaces = 0;
            for (++i;; ++i) {
                if (i == xml.size()) return false;
                const char c = xml[i];
                if (c == '"' || c == '\'') {
                    const size_t close = xml.find(c, i + 1);
                    if (close == std::string_view::npos || close - (i + 1) > kMaxAttributeBytes) return false;
                    i = close;
                } else if (c == '=') {
                    if (++attributes > kMaxAttributesPerElement) return false;
                } else if (c == '>') {
                    ++i;
                    break;
                } else if ((c == ' ' || c == '\t' || c == '\r' || c == '\n') &&
                           xml.substr(i + 1).starts_with("xmlns")) {
                    const char after = i + 6 < xml.size() ? xml[i + 6] : '\0';
                    if ((after == ':' || after == '=' || after == ' ' || after == '\t' || after == '\r' ||
                         after == '\n') &&
                        ++namespaces > kMaxNamespaceDeclarations)
                        return false;
                }
            }
        }
    }
    return true;
}

// What the bytes give away before any parsing: an invoice is UTF-8 (so no NUL byte, which
// also keeps out UTF-16 and UTF-32, where the markers below would hide) and declares no
// document type or entity, nor any shape beyond the limits above.
bool MayBeInvoice(std::string_view xml) {
    if (xml.empty() || xml.size() > kInvoiceMaxBytes) return false;
    if (xml.find('\0') != std::string_view::npos || !IsUtf8(xml)) return false;
    return xml.find("<!DOCTYPE") == std::string_view::npos &&
           xml.find("<!ENTITY") == std::string_view::npos && ShapesWithinLimits(xml);
}

std::string_view Trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}
} // namespace

std::optional<InvoiceSummary> ReadInvoice(std::string_view xml) {
    if (!MayBeInvoice(xml)) return std::nullopt;
    // UTF-8 whatever the file declares (a declaration of anything else is refused above).
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS("UTF-8", kNamespaceSeparator), &XML_ParserFree);
    if (!parser) return std::nullopt;
    SummaryReader reader(parser.get());
    // The whole text in one call: this expat scans unfinished markup again on every piece it
    // is fed, which makes a long comment or tag fed in pieces cost the square of its length.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK)
        return std::nullopt; // malformed or refused: a file like any other
    const InvoiceSummary& s = reader.Summary;
    if (reader.Spoiled || !reader.Root || !reader.Issuer || !reader.Receiver || !reader.Stamp)
        return std::nullopt;
    for (const std::string* required : {&s.IssuerTaxId, &s.ReceiverTaxId, &s.Uuid, &s.Total})
        if (Trimmed(*required).empty()) return std::nullopt;
    return s;
}

bool SameFiscalId(std::string_view a, std::string_view b) {
    a = Trimmed(a);
    b = Trimmed(b);
    return SameAscii(a, b);
}

} // namespace korvel::lib
