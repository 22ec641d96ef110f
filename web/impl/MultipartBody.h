#pragma once
// The multipart body as the web folder's readers see it (private to the web folder: the upload
// and the share target read their bodies through it).
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>

#include <algorithm>
#include <streambuf>
#include <string>
#include <vector>

namespace korvel::web::impl {

// The request body as the multipart reader sees it, noting whether the body ended. A
// part that ends at its boundary leaves the end unread; a body cut off (the client gone,
// the connection reset, the server stopping) reaches it first. The reader itself works on
// the buffer and never says which of the two ended a part.
//
// POCO's reader also ends a part at a bare LF before the delimiter ("\n--boundary"), where
// the form's rules and every other reader (a proxy, a scanner in front of us) see part of
// the content: two readers disagreeing on where a file ends is how content gets smuggled
// past one of them. Such a body ends here, before the reader sees those bytes.
class EndAwareBuffer : public std::streambuf {
  public:
    EndAwareBuffer(std::streambuf* source, const std::string& boundary)
        : source_(source), buffer_(16384), delimiter_("\n--" + boundary) {}
    // A body that ended here early ended too: what the reader took so far is no whole part.
    bool ReachedEnd() const { return end_ || bareLineFeed_; }
    bool BareLineFeed() const { return bareLineFeed_; }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (bareLineFeed_) return traits_type::eof();
        const std::streamsize n =
            source_->sgetn(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        if (n <= 0) {
            end_ = true;
            return traits_type::eof();
        }
        if (HasBareDelimiter(static_cast<size_t>(n))) {
            bareLineFeed_ = true;
            return traits_type::eof();
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    // Looks at the new bytes with the end of the earlier ones, so a delimiter split between
    // two reads is seen; a match lying wholly in that end was judged by the earlier look.
    bool HasBareDelimiter(size_t n) {
        window_.append(buffer_.data(), n);
        bool bare = false;
        for (size_t at = window_.find(delimiter_); at != std::string::npos && !bare;
             at = window_.find(delimiter_, at + 1)) {
            if (at + delimiter_.size() <= carried_) continue;
            bare = at == 0 ? !afterCarriageReturn_ : window_[at - 1] != '\r';
        }
        const size_t keep = std::min(window_.size(), delimiter_.size());
        afterCarriageReturn_ = window_.size() > keep && window_[window_.size() - keep - 1] == '\r';
        window_.erase(0, window_.size() - keep);
        carried_ = window_.size();
        return bare;
    }

    std::streambuf* source_;
    std::vector<char> buffer_; // on the heap: workers have small stacks
    const std::string delimiter_;
    std::string window_;
    size_t carried_ = 0;
    bool afterCarriageReturn_ = false;
    bool end_ = false;
    bool bareLineFeed_ = false;
};

// The next part's header, with its Content-Disposition and that header's parameters (the
// field's name, the file's name).
struct PartHeader {
    Poco::Net::MessageHeader Header;
    std::string Disposition;
    Poco::Net::NameValueCollection Params;
};

inline PartHeader NextPart(Poco::Net::MultipartReader& reader) {
    PartHeader part;
    reader.nextPart(part.Header);
    part.Disposition = part.Header.get("Content-Disposition", "");
    std::string kind;
    Poco::Net::MessageHeader::splitParameters(part.Disposition, kind, part.Params);
    return part;
}

} // namespace korvel::web::impl
