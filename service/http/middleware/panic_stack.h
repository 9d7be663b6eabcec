// Stack listings of exceptions that escape a handler: the frames where the exception was thrown,
// recorded at every throw of the process (raw addresses only, so a throw stays cheap) and turned
// into text only when a listing is asked for.
#pragma once

#include <string>

namespace httpmw {

// The listing for the exception being handled; call inside a catch block. Each frame, innermost
// first, is one line "file:line (0xpc)" and one line "\tfunction: source line", the source line
// read from the file on disk, "???" when it cannot be read. When the throw of this exception was
// not seen (an exception rethrown from a stored exception_ptr), the frames of the caller.
std::string PanicStack();

// The text of the exception being handled: what() of a std::exception, else its type's name.
std::string PanicValue();

}  // namespace httpmw
