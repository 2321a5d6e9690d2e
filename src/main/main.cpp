#include "shared/logging/logger.h"

int main() {
  shared::logging::Setup();
  return 0;
}
