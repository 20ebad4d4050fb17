// The engine's hot paths exist twice: the fast forms that every run uses, and
// straightforward forms that follow the format one step at a time (one
// stream call per byte, one coder call per symbol, byte-by-byte match copy
// and comparison). Only the tests switch to the latter, to prove that both
// give the same bytes, CRCs, messages and stream positions.
#pragma once

namespace zorv {

struct engine_path_switch {
    bool straightforward;
};
extern engine_path_switch engine_path;

}  // namespace zorv
