// Prints the registration payload of this host, or the error, once.
#include <cstdio>

#include "auth/registration.h"

int main() {
  const auto header = auth::getRegistHeader("");
  if (!header) {
    std::fprintf(stderr, "%s\n", header.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", header->c_str());
  return 0;
}
