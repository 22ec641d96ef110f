#pragma once
// Names and sizes of uploaded files, as the upload receiver checks them.
#include <cstdint>
#include <string>

namespace korvel::web {

// The file name as the browser wrote it in the part's Content-Disposition: backslashes of
// a Windows path are kept, so that the name can be cut at its last path component.
std::string RawFileName(const std::string& disposition);

// The browser's file name reduced to its last path component ("/" and "\"); "" when
// nothing usable is left ("", ".", "..", control characters).
std::string ReduceFileName(const std::string& name);

// A name the file system can hold: longer than maxBytes, the part before the extension is
// cut (never inside a UTF-8 character) so that the extension stays; "" when only "." or ".."
// would be left.
std::string ShortenFileName(const std::string& name, size_t maxBytes = 255);

// An entry of an upload control's list of received files ("name=full path") taken apart.
// The name may hold "=" itself; the path ends with "/" and the name, which tells where the
// name ends. An entry that fits no such split is cut at its first "=".
struct ReceivedFile {
    std::string Name, Path;
};
ReceivedFile SplitReceivedFile(const std::string& entry);

// "25 MB", "512 KB" or "100 bytes".
std::string FormatLimit(uint64_t bytes);

} // namespace korvel::web
