// HlParallel's entry points: the module object and the control of
// parallel_control.h.
#include "parallel_control.h"

HL_DEFINE_MODULE(hublane::hlparallel::CParallelModule, hublane::hlparallel::CParallelControl);
