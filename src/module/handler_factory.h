// HandlerFactory: the factory GetFactory hands out. It offers
// IComponentFactory (QueryInterface accepts both base identifiers and
// kFactoryInterfaceId) and creates VelaKupeHandlers: CreateInstanceWithOwner
// queries the new handler for `iid`, initialises it and stores the owner
// (no LockModule); on failure no handler is left and *out is null.
#ifndef VELA_MODULE_HANDLER_FACTORY_H_
#define VELA_MODULE_HANDLER_FACTORY_H_

#include "component/class_factory.h"
#include "handler/vela_kupe_handler.h"

namespace vela {

class HandlerFactory final : public ClassFactory<VelaKupeHandler> {};

}  // namespace vela

#endif  // VELA_MODULE_HANDLER_FACTORY_H_
