// The peer program: one form on the terminal front end.
#include "fPeerSession.h"

int main(int argc, char** argv) {
  TFRMICE_Client form;
  return jxo::plat::RunForm(form, argc, argv);
}
