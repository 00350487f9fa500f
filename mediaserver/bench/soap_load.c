/* Load client of the peer benchmark: the same SOAP request from N
 * concurrent clients, one connection per request, for a bounded number of
 * requests and time; prints the latency percentiles and the rate.
 *
 *   mediaserver_soap_load ADDRESS PORT PATH SOAPACTION BODYFILE CLIENTS REQUESTS SECONDS
 *
 * Output: "clients N requests N errors N p50_ms X p99_ms X rps X". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in target;
static char *request;
static size_t request_length;
static int total_requests;
static double deadline;
static atomic_int next_request;
static atomic_int errors;
static double *latencies;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* One request on a new connection, read until the server closes. */
static int exchange(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct timeval timeout = {.tv_sec = 30};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    int ok = connect(fd, (struct sockaddr *)&target, sizeof(target)) == 0;
    for (size_t sent = 0; ok && sent < request_length;) {
        ssize_t n = send(fd, request + sent, request_length - sent, MSG_NOSIGNAL);
        if (n <= 0)
            ok = 0;
        else
            sent += (size_t)n;
    }
    char buffer[65536];
    size_t received = 0;
    int status_ok = 0;
    while (ok) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0)
            ok = 0;
        if (n <= 0)
            break;
        if (received == 0 && n >= 12)
            status_ok = memcmp(buffer, "HTTP/1.1 200", 12) == 0 || memcmp(buffer, "HTTP/1.0 200", 12) == 0;
        received += (size_t)n;
    }
    close(fd);
    return ok && status_ok ? 0 : -1;
}

static void *client(void *arg)
{
    (void)arg;
    for (;;) {
        int i = atomic_fetch_add(&next_request, 1);
        if (i >= total_requests || now() > deadline)
            return NULL;
        double start = now();
        if (exchange() < 0)
            atomic_fetch_add(&errors, 1);
        latencies[i] = now() - start;
    }
}

static int compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc != 9) {
        fprintf(stderr, "usage: %s ADDRESS PORT PATH SOAPACTION BODYFILE CLIENTS REQUESTS SECONDS\n", argv[0]);
        return 2;
    }
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1)
        return 2;
    FILE *f = fopen(argv[5], "rb");
    if (!f)
        return 2;
    char body[65536];
    size_t body_length = fread(body, 1, sizeof(body), f);
    fclose(f);
    int clients = atoi(argv[6]);
    total_requests = atoi(argv[7]);
    if (clients < 1 || total_requests < 1)
        return 2;
    request_length = (size_t)asprintf(&request,
                                      "POST %s HTTP/1.1\r\nHOST: %s:%s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                                      "SOAPACTION: %s\r\nConnection: close\r\nContent-Length: %zu\r\n\r\n%.*s",
                                      argv[3], argv[1], argv[2], argv[4], body_length, (int)body_length, body);
    latencies = calloc((size_t)total_requests, sizeof(double));
    pthread_t *threads = calloc((size_t)clients, sizeof(pthread_t));
    double start = now();
    deadline = start + atof(argv[8]);
    for (int i = 0; i < clients; i++)
        pthread_create(&threads[i], NULL, client, NULL);
    for (int i = 0; i < clients; i++)
        pthread_join(threads[i], NULL);
    double elapsed = now() - start;
    int done = atomic_load(&next_request);
    if (done > total_requests)
        done = total_requests;
    /* Requests taken after the deadline were not made. */
    int made = 0;
    for (int i = 0; i < done; i++)
        if (latencies[i] > 0)
            latencies[made++] = latencies[i];
    qsort(latencies, (size_t)made, sizeof(double), compare);
    double p50 = made ? latencies[made / 2] : 0, p99 = made ? latencies[(made * 99) / 100] : 0;
    printf("clients %d requests %d errors %d p50_ms %.2f p99_ms %.2f rps %.0f\n", clients, made,
           atomic_load(&errors), p50 * 1000, p99 * 1000, elapsed > 0 ? made / elapsed : 0);
    free(latencies);
    free(threads);
    free(request);
    return 0;
}
