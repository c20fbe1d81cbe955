// The program: the class library's start-up calls OwlMain.
#include "platform/gui/window.h"

int main(int argc, char* argv[]) {
  return platform::gui::StartUp(argc, argv, OwlMain);
}
