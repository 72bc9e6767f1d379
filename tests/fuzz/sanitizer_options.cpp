// SPDX-License-Identifier: MIT
// Linked into every fuzz target: undefined behaviour is a finding like any crash, so the
// fuzzer stops at its first report and keeps the input. UBSAN_OPTIONS still overrides this.
extern "C" char const* __ubsan_default_options();

extern "C" char const* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
