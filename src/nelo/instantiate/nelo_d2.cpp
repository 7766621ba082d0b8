// NELO<double, 2>: every solver and operator, compiled once.
#include "nelo/nelo.hpp"

template class nelo::NELO<double, 2>;
