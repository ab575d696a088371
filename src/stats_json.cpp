// placeholder until the reader lands
#include "stats_json.hpp"
