#pragma once
// Undoes what a successful start left in the daemon and on the host: the VM's
// QMP registration and its tap devices (and br0 once no VM uses it).

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vm/launcher.hpp"

namespace vm {

// Never fails: a tap already gone or a missing program is ignored.
asio::awaitable<void> vm_network_teardown(std::string name, std::vector<VmNetwork> networks);
asio::awaitable<void> vm_teardown(std::string name, std::vector<VmNetwork> networks);

}  // namespace vm
