// The command line. parse_args ends the process itself for --help (status 0)
// and for a missing or unreadable option value (status 2), before libusb is
// touched.
#pragma once

#include "shared_state.h"

Options parse_args(int argc, char** argv);

// strtol rules with base 0 (leading blanks, sign, 0x hex, 0 octal, stops at
// the first character that cannot continue the number), limited to a signed
// 32-bit value. False when there is no leading number or it does not fit.
bool parse_option_number(const char* text, int32_t& out);
