#pragma once

namespace quarlohubctl {

// One run of quarlohubctl: parse, select the saved login, run the family,
// clear a token the hub rejected. Returns the exit status; prints errors.
int cli_main(int argc, char** argv);

}  // namespace quarlohubctl
