// Compiles against Hublane::module_sdk alone.
#include <hublane/module_sdk.h>
