// header_program.c, compiled as C++.
#include "header_program.c"
