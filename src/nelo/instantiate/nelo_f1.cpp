// NELO<float, 1>: every solver and operator, compiled once.
#include "nelo/nelo.hpp"

template class nelo::NELO<float, 1>;
