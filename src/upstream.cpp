// placeholder until the client lands
#include "upstream.hpp"
