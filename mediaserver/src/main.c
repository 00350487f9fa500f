/* mediaserver: the UPnP/DLNA media server of the appliance. */
#define _GNU_SOURCE
#include "UPnPChain.h"
#include "UPnPConfig.h"
#include "UPnPServer.h"
#include "UtilsCmdLine.h"
#include "UtilsLog.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Runs the media server as one process: the options are parsed into the static variables here, the
   configuration is loaded from the files they name, and the server is created, started and
   destroyed. Signals reach main only through stop_signal and the request to stop the loop. Logging
   opens after parsing, because its level and destination are options. Teardown runs in reverse:
   server first, then configuration, log and option texts. */
static char *device_conf_path;
static char *server_conf_path;
static char *livestream_file;
static char *archive_file;
static char *archive_directory;
static char *friendly_name;
static unsigned verbose_level = LOG_LEVEL_DEFAULT;
static int log_to_stdout;

static int device_count, server_count, livestream_count, archive_count, archive_directory_count,
    name_count, verbose_count;

/* 0 until a signal arrives. A later signal overwrites an earlier one, so the last is the one
   reported. */
static volatile sig_atomic_t stop_signal;

/* A start that failed (no usable interface, a port that cannot be bound)
 * must not look like a stop to the supervisor. */
#define EXIT_START_FAILED 252

/* Indexed by syslog priority: "err" is 3, and "notice" is 5, the default level. */
static const char *const level_names[] = {"emerg", "alert",  "crit", "err",
                                          "warning", "notice", "info", "debug"};

/* Serves both to install the handler and to name the signal in the log, so a signal added here
   gets both. */
static const struct {
    int number;
    const char *name;
} signal_names[] = {{SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}, {SIGPIPE, "SIGPIPE"}};

/* Declared ahead because show_help prints the table and the table refers to show_help. */
static const OptionDef options[];

static int show_help(const char *arg)
{
    print_options(options, "Options:", 0, 0);
    return 0;
}

/* An option that may be given once: the first value stays. */
static void set_once(char **target, int *counter, const char *argname, const char *arg)
{
    /* The copy belongs to the option variable until free_options. Testing *target keeps the first
       value whatever the count check answers. */
    if (option_count_check(counter, 1, argname) && !*target)
        *target = strdup(arg);
}

/* Returns 0 even when the option is repeated, as the handlers below do, so a repetition is not
   reported as a failure from here. */
static int opt_device(const char *arg)
{
    set_once(&device_conf_path, &device_count, "device config", arg);
    return 0;
}

static int opt_server(const char *arg)
{
    set_once(&server_conf_path, &server_count, "server config", arg);
    return 0;
}

static int opt_livestream(const char *arg)
{
    set_once(&livestream_file, &livestream_count, "live streams config", arg);
    return 0;
}

static int opt_archive(const char *arg)
{
    set_once(&archive_file, &archive_count, "archive config", arg);
    return 0;
}

static int opt_archive_directory(const char *arg)
{
    set_once(&archive_directory, &archive_directory_count, "archive directory", arg);
    return 0;
}

static int opt_name(const char *arg)
{
    set_once(&friendly_name, &name_count, "server name", arg);
    return 0;
}

static int opt_verbose(const char *arg)
{
    parse_level_value(arg, "verbose_level", &verbose_level, level_names, 0, 8, NULL, NULL,
                      &verbose_count);
    return 0;
}

static const OptionDef options[] = {
    {"h", OPT_EXIT, {.func_arg = show_help}, "show help", NULL},
    {"device", OPT_HAS_ARG, {.func_arg = opt_device}, "device configuration file", "device config"},
    {"server", OPT_HAS_ARG, {.func_arg = opt_server}, "server configuration file", "server config"},
    {"livestream", OPT_HAS_ARG, {.func_arg = opt_livestream}, "live stream configuration file",
     "live streams config"},
    {"archive", OPT_HAS_ARG, {.func_arg = opt_archive}, "archive configuration file",
     "archive config"},
    {"archive_directory", OPT_HAS_ARG, {.func_arg = opt_archive_directory},
     "top level archive directory", "archive directory"},
    {"name", OPT_HAS_ARG, {.func_arg = opt_name}, "override server friendly name", "server name"},
    {"v", OPT_HAS_ARG, {.func_arg = opt_verbose}, "verbose level 0...7", "verbose_level"},
    {"vstd", OPT_BOOL, {.dst_ptr = &log_to_stdout}, "log to stdout instead of syslog", NULL},
    {NULL, 0, {NULL}, NULL, NULL},
};

/* Records the signal and asks the loop to stop through a pipe; it touches
 * neither locks nor the chain, which may be gone already. */
static void stop_handler(int signo)
{
    stop_signal = signo;
    ChainStopFromSignal();
}

/* The zeroed flags leave SA_RESTART out, so a system call interrupted by one of these signals may
   return EINTR instead of resuming. */
static void install_stop_handler(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = stop_handler;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(signal_names) / sizeof(signal_names[0]); i++)
        sigaction(signal_names[i].number, &action, NULL);
}

/* Null while stop_signal is 0, a number no entry has: the server then ended without a signal. */
static const char *stop_signal_name(void)
{
    for (size_t i = 0; i < sizeof(signal_names) / sizeof(signal_names[0]); i++)
        if (signal_names[i].number == stop_signal)
            return signal_names[i].name;
    return NULL;
}

/* Options not given are null, which free accepts. The pointers are not reset, so this may run only
   once; main calls it last on each way out. */
static void free_options(void)
{
    free(device_conf_path);
    free(server_conf_path);
    free(livestream_file);
    free(archive_file);
    free(archive_directory);
    free(friendly_name);
}

/* The exit code tells the failures apart: 255 for the options, 254 for a configuration that did
   not load, 253 when neither source was named and 252 when the server was not created. Once it was
   created the result is 0, with or without a signal. */
int main(int argc, char **argv)
{
    if (parse_options(argc, argv, options, NULL) < 0) {
        free_options();
        return 255;
    }
    /* openlog keeps the ident by pointer; a literal lasts as long as the process. */
    log_open("upnp", (int)verbose_level, log_to_stdout);

    UPnPConf *conf = loadConfig(device_conf_path ? device_conf_path : UPNP_DEVICE_CONF_PATH,
                                server_conf_path ? server_conf_path : UPNP_SERVER_CONF_PATH,
                                livestream_file, archive_file);
    if (!conf) {
        free_options();
        return 254;
    }
    /* An archive directory alone is not enough. The test follows loading, so a configuration that
       does not load gives 254 even when both files are absent. */
    if (!livestream_file && !archive_file) {
        log_printf(LOG_ERR, "Neither livestream nor recorder configuration is not specified.");
        releaseConfig(conf);
        free_options();
        return 253;
    }
    if (friendly_name) {
        /* The configuration gets a copy of its own, because free_options frees friendly_name
           separately. */
        free(conf->device->friendlyName);
        conf->device->friendlyName = strdup(friendly_name);
    }

    upnp_server_t server;
    upnp_server_init(&server);
    /* Always a heap copy, empty without the option, so it can be freed below without a test. */
    server.archiveDirectory = strdup(archive_directory ? archive_directory : "");
    /* In place before creation, so a signal that arrives meanwhile is recorded instead of ending
       the process by its default action. */
    install_stop_handler();
    log_printf(LOG_NOTICE, "Application: UPnP media server started");

    int created = upnp_server_create(&server, conf);
    /* A failed creation skips only the start; the log lines and the whole teardown below still
       run. */
    if (created >= 0)
        upnp_server_start(&server);

    const char *name = stop_signal_name();
    if (name)
        log_printf(LOG_NOTICE, "Application: UPnP media server stopped (%s)", name);
    else
        log_printf(LOG_NOTICE, "Application: UPnP media server stopped");

    /* The watcher reads the directory text until the server is destroyed. */
    upnp_server_destroy(&server);
    free(server.archiveDirectory);
    /* The server was created with this configuration, so it is released only after the server is
       destroyed. */
    releaseConfig(conf);
    log_printf(LOG_NOTICE, "Exit");
    log_close();
    free_options();
    return created >= 0 ? 0 : EXIT_START_FAILED;
}
