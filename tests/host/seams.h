// Host stand-ins for what the image provides: the character output (recorded) and the final
// stop of halt_with_message (a jump back into the test).
#pragma once

#include <functional>
#include <string>

namespace korva_test {

// Everything passed to char_output since the last call.
std::string take_output();

// Runs `body`, which must end in halt_with_message; returns true when it did. The text that
// reached the character output stays available through take_output().
bool halts(const std::function<void()>& body);

}  // namespace korva_test
