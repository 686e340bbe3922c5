/*
 * vrel_svc.h - start and stop of the session-services layer.
 *
 * vrel_svc_init installs what the layers below call upwards. First the data
 * sessions' own tables (vrel_ds_install_hooks); then, over copies of them,
 * this layer's slots: the data sessions' services table (vrel_ds_svc.h:
 * authentication, the transfer log, the node database, the action
 * environment), the service table of the event handler (vrel_svc_hooks.h:
 * transfer actions, finishing and discarding a received file, the sink's
 * argument slots, paths, rates, the token check), the action hooks
 * (zv_action.h), the validator's receiver operations (vrel_validator.h),
 * the validation slot of the work-loop glue and of the sink hooks; last the
 * full session event handler (vrel_event_handler.h) as the default handler
 * of new sessions (vrel_event_set_default_handler) and the manifest's
 * management error map (mgmt_vrelerr2mgmterr, vrel_manifest_set_error_map;
 * the manifest's statistics hook is the data sessions' own). The flat
 * session API and the server program call it once before they make
 * sessions, and vrel_svc_fini when they are done. Starts are counted: the
 * last fini removes the default handler, the manifest's error map, the
 * services table and the validator's operations, and puts the layer's own
 * glue and sink tables back; the service table and the action hooks stay as
 * installed, and so does everything the data sessions installed themselves.
 * A session keeps the handler it was made with.
 *
 * Threads and locks: init and fini may be called from any thread. They hold
 * the start lock while they install or remove the tables, so the tables'
 * own locks (and the validator's lock) are taken under it; nothing takes
 * the start lock while holding another lock of the services.
 */
#ifndef VREL_SVC_H
#define VREL_SVC_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Starts the layer (counted): the first call installs the tables and
 * vrel_event_handler as the default event handler (see the top). Returns 0.
 */
ZV_EXPORT int vrel_svc_init(void);

/*
 * Stops the layer (counted): the call that balances the first init restores
 * the basic event handler and removes what the top says; the service table
 * and the action hooks stay as installed. Returns 0 (also without a
 * matching init).
 */
ZV_EXPORT int vrel_svc_fini(void);

/* 1 while the layer is started, else 0. */
ZV_EXPORT int vrel_svc_started(void);

ZV_END_DECLS

#endif /* VREL_SVC_H */
