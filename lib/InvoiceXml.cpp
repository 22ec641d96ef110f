#include "lib/InvoiceXml.h"

#include <Poco/Exception.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace korvel::lib {

namespace {
constexpr std::string_view kCfdi33 = "http://www.sat.gob.mx/cfd/3";
constexpr std::string_view kCfdi40 = "http://www.sat.gob.mx/cfd/4";
constexpr std::string_view kStamp = "http://www.sat.gob.mx/TimbreFiscalDigital";
// The tax authority's longest field that the summary shows (a name) is 254 characters; a
// longer value is not what a real invoice holds.
constexpr size_t kMaxFieldBytes = 1024;

// Reads the summary as the elements pass by; matches namespaces by their URI, whatever the
// prefixes. Any document type declaration spoils the result.
class SummaryHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler {
  public:
    InvoiceSummary Summary;
    bool Root = false, Issuer = false, Receiver = false, Stamp = false, Spoiled = false;

    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString&, const Poco::XML::Attributes& attributes) override {
        const size_t depth = path_.size();
        path_.push_back(localName);
        if (Spoiled) return;
        if (depth == 0) {
            if ((uri == kCfdi33 || uri == kCfdi40) && localName == "Comprobante") {
                Root = true;
                namespace_ = uri;
                Summary.Version = Read(attributes, "Version");
                Summary.Total = Read(attributes, "Total");
                Summary.Currency = Read(attributes, "Moneda");
                Summary.Date = Read(attributes, "Fecha");
            }
            return;
        }
        if (!Root) return;
        if (depth == 1 && uri == namespace_) {
            if (localName == "Emisor" && !Issuer) {
                Issuer = true;
                Summary.IssuerTaxId = Read(attributes, "Rfc");
                Summary.IssuerName = Read(attributes, "Nombre");
            } else if (localName == "Receptor" && !Receiver) {
                Receiver = true;
                Summary.ReceiverTaxId = Read(attributes, "Rfc");
            }
            return;
        }
        if (depth == 2 && path_[1] == "Complemento" && uri == kStamp && localName == "TimbreFiscalDigital" &&
            !Stamp) {
            Stamp = true;
            Summary.Uuid = Read(attributes, "UUID");
        }
    }
    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                    const Poco::XML::XMLString&) override {
        if (!path_.empty()) path_.pop_back();
    }

    // Lexical events: a document type is refused (its entities are never to be expanded).
    void startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                  const Poco::XML::XMLString&) override {
        Spoiled = true;
    }
    void endDTD() override {}
    void startEntity(const Poco::XML::XMLString&) override { Spoiled = true; }
    void endEntity(const Poco::XML::XMLString&) override {}
    void startCDATA() override {}
    void endCDATA() override {}
    void comment(const Poco::XML::XMLChar[], int, int) override {}
    // An entity the parser did not read (an external one) is refused too.
    void skippedEntity(const Poco::XML::XMLString&) override { Spoiled = true; }

  private:
    std::string Read(const Poco::XML::Attributes& attributes, const char* name) {
        std::string value = attributes.getValue("", name);
        if (value.size() > kMaxFieldBytes) Spoiled = true;
        return value;
    }

    std::vector<std::string> path_;
    std::string namespace_;
};

// What the bytes give away before any parsing: an invoice is UTF-8 (so no NUL byte, which
// also keeps out UTF-16 and UTF-32, where the markers below would hide) and declares no
// document type or entity.
bool MayBeInvoice(std::string_view xml) {
    if (xml.empty() || xml.size() > kInvoiceMaxBytes) return false;
    if (xml.find('\0') != std::string_view::npos) return false;
    return xml.find("<!DOCTYPE") == std::string_view::npos && xml.find("<!ENTITY") == std::string_view::npos;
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
    SummaryHandler handler;
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    // Whatever slips past the checks above expands to little before the parser stops.
    parser.setProperty(Poco::XML::SAXParser::PROPERTY_BLA_MAXIMUM_AMPLIFICATION, "2.0");
    parser.setProperty(Poco::XML::SAXParser::PROPERTY_BLA_ACTIVATION_THRESHOLD, "65536");
    parser.setContentHandler(&handler);
    parser.setErrorHandler(&handler);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    try {
        parser.parseMemoryNP(xml.data(), xml.size());
    } catch (const Poco::Exception&) {
        return std::nullopt; // malformed: a file like any other
    }
    const InvoiceSummary& s = handler.Summary;
    if (handler.Spoiled || !handler.Root || !handler.Issuer || !handler.Receiver || !handler.Stamp)
        return std::nullopt;
    for (const std::string* required : {&s.IssuerTaxId, &s.ReceiverTaxId, &s.Uuid, &s.Total})
        if (Trimmed(*required).empty()) return std::nullopt;
    return s;
}

bool SameFiscalId(std::string_view a, std::string_view b) {
    a = Trimmed(a);
    b = Trimmed(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace korvel::lib
