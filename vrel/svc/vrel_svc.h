/*
 * vrel_svc.h - start and stop of the session-services layer.
 *
 * vrel_svc_init installs what the layers below call upwards: the full
 * session event handler (vrel_event_handler.h) as the default handler of
 * new sessions (vrel_event_set_default_handler), and the manifest's hooks
 * (the data-session statistics and mgmt_vrelerr2mgmterr,
 * vrel_manifest_set_hooks). The flat session API and the server program
 * call it once before they make sessions, and vrel_svc_fini when they are
 * done. Starts are counted: the last fini removes what the first init
 * installed. A session keeps the handler it was made with.
 *
 * The services this layer's handler reaches in other modules are slots of
 * the service table (vrel_svc_hooks.h), installed by their owners.
 *
 * Threads and locks: init and fini take the start lock (a leaf) and may be
 * called from any thread.
 */
#ifndef VREL_SVC_H
#define VREL_SVC_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Starts the layer (counted): the first call installs vrel_event_handler as
 * the default event handler and the manifest hooks. Returns 0.
 */
ZV_EXPORT int vrel_svc_init(void);

/*
 * Stops the layer (counted): the call that balances the first init restores
 * the basic event handler and removes the manifest hooks; the service table
 * stays as installed. Returns 0 (also without a matching init).
 */
ZV_EXPORT int vrel_svc_fini(void);

/* 1 while the layer is started, else 0. */
ZV_EXPORT int vrel_svc_started(void);

ZV_END_DECLS

#endif /* VREL_SVC_H */
