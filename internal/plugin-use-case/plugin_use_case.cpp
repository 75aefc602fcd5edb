#include "internal/plugin-use-case/plugin_use_case.h"
