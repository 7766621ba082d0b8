// NELO<double, 3>: every solver and operator, compiled once.
#include "nelo/nelo.hpp"

template class nelo::NELO<double, 3>;
