#pragma once

#include <string>
#include <vector>

namespace kv::app {

// The "share" command: prints the link under which each address of this machine that other
// devices reach opens the gallery, and, when standard output is a terminal, the first link as
// a QR code. With "--reset" it first replaces the share key, so that every link and cookie
// handed out before stops working. A listener for this machine alone gets a hint to listen on
// every interface instead, and no key. `args` are the arguments after "share". Gives the exit
// status: 1 when the configuration does not load, the key cannot be read or made, or there is
// no link to give.
int runShare(const std::vector<std::string>& args);

}  // namespace kv::app
