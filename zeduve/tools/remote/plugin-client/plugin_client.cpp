#include "zeduve/tools/remote/plugin-client/plugin_client.h"
