#include "lib/run.h"

int main() { return ostrel::run(); }
