/*
 * Gives components one main lock and a set of indexed ones, picks the starting event mode, and
 * passes freeing on to the connection class. Entering and leaving test the index alike, so an
 * ignored index stays balanced.
 */
#include "jxoBase_Components.h"

#include "jxoPlatform_Application.h"

TjxoSocketComponent_Base::TjxoSocketComponent_Base(jxo::plat::Component* aOwner)
    : TjxoComponent_Base(aOwner),
      FNotifyEvents(jxo::plat::Application::Instance().IsProgram() ? neAsynchronous : neNoSync) {}

void TjxoSocketComponent_Base::DoEnterCS() { FCS.Acquire(); }
void TjxoSocketComponent_Base::DoLeaveCS() { FCS.Release(); }

void TjxoSocketComponent_Base::DoEnterCS(int aIndex) {
  if (DoAssignedCS(aIndex)) FCSArray[size_t(aIndex)].Acquire();
}

void TjxoSocketComponent_Base::DoLeaveCS(int aIndex) {
  if (DoAssignedCS(aIndex)) FCSArray[size_t(aIndex)].Release();
}

void TjxoSocketComponent_Base::FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  TjxoSocketConnection_Base::Free(aConnection);
}
