// The signalling server program: the form on the terminal front end. Exits
// with 1 when the server could not start.
#include "FSignalServer.h"
#include "SignalServer_ServedFiles.h"

int main(int argc, char** argv) {
  jxoSignalServerInitialization();
  TfrmServer form;
  const int code = jxo::plat::RunForm(form, argc, argv);
  return code != 0 ? code : (form.StartFailed() ? 1 : 0);
}
