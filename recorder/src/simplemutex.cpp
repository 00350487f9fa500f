#include "simplemutex.h"

void SimpleMutex::init() { pthread_mutex_init(&mutex_, nullptr); }
void SimpleMutex::destroy() { pthread_mutex_destroy(&mutex_); }
void SimpleMutex::lock() { pthread_mutex_lock(&mutex_); }
void SimpleMutex::unlock() { pthread_mutex_unlock(&mutex_); }
