/* The port file "server.port" that tells peers the device's HTTP port. */
#ifndef UPNP_PORT_FILE_H
#define UPNP_PORT_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_RUNTIME_DIR "/tmp/upnp"
#define UPNP_PORT_FILE "server.port"
/* Names another directory for the port file (tests). */
#define UPNP_RUNTIME_DIR_ENV "UPNP_RUNTIME_DIR"

/* The directory of the port file: $UPNP_RUNTIME_DIR, else "/tmp/upnp". */
const char *upnp_runtime_dir(void);
/* Writes the port as "%d" through a new file renamed into place, so no link
 * planted at either name is ever written through; 0 or -1 (errno set). */
int upnp_port_file_write(int port);
int upnp_port_file_remove(void);

#ifdef __cplusplus
}
#endif

#endif
