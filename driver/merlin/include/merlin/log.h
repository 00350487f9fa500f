/* Levelled logging: kslcom_log and friends (declared in kslcom.h), the
 * level and the output hook. Plain types, so tests include it too. */
#ifndef MERLIN_LOG_H
#define MERLIN_LOG_H

#include <kslcom.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The loglevel module parameter: messages of levels 1..kslcom_log_level print. */
extern int kslcom_log_level;
typedef void (*kslcom_log_proc_t)(int level, const char *text);
extern kslcom_log_proc_t kslcom_log_proc;
void kslcom_log_kernel_linux(int level, const char *text);

#define KSLCOM_LOG_BUFFER 512

#ifdef __cplusplus
}
#endif

#endif
