// The floor of a start: a process that loads the libraries the program links, reads one request
// line and answers it at once.
#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  std::printf("{\"id\":1,\"ok\":{}}\n");
  std::fflush(stdout);
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
