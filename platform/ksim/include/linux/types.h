/* Fixed-width and kernel scalar types. */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

#include <linux/compiler.h>

/* The fixed widths rest on the usual sizes of char, short, int and long long: 8, 16, 32 and 64
   bits. */
typedef signed char __s8;
typedef unsigned char __u8;
typedef signed short __s16;
typedef unsigned short __u16;
typedef signed int __s32;
typedef unsigned int __u32;
typedef signed long long __s64;
typedef unsigned long long __u64;

typedef __s8 s8;
typedef __u8 u8;
typedef __s16 s16;
typedef __u16 u16;
typedef __s32 s32;
typedef __u32 u32;
typedef __s64 s64;
typedef __u64 u64;

/* The byte-order names are plain integers here, so the compiler does not object when a conversion
   is forgotten. */
typedef __u16 __le16;
typedef __u16 __be16;
typedef __u32 __le32;
typedef __u32 __be32;
typedef __u64 __le64;
typedef __u64 __be64;

typedef __s8 int8_t;
typedef __u8 uint8_t;
typedef __u8 u_int8_t;
typedef __s16 int16_t;
typedef __u16 uint16_t;
typedef __u16 u_int16_t;
typedef __s32 int32_t;
typedef __u32 uint32_t;
typedef __u32 u_int32_t;
typedef __s64 int64_t;
typedef __u64 uint64_t;
typedef __u64 u_int64_t;

/* This and the long-based types below are 64 bits wide on an LP64 build, where they can hold a
   pointer. */
typedef unsigned long size_t;
typedef long ssize_t;
typedef long ptrdiff_t;
typedef unsigned long uintptr_t;
typedef long intptr_t;
typedef long long loff_t;
typedef long time_t;
typedef long clock_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short umode_t;
typedef unsigned int fmode_t;
typedef __u32 dev_t;
typedef unsigned int gfp_t;
typedef u64 dma_addr_t;
typedef u64 phys_addr_t;
typedef phys_addr_t resource_size_t;
typedef unsigned long irq_hw_number_t;

typedef _Bool bool;

/* The struct wrapper keeps ordinary arithmetic and integer assignment from compiling on an atomic
   by mistake. */
typedef struct {
    int counter;
} atomic_t;

typedef struct {
    long counter;
} atomic64_t;

/* Links form a ring through the head; an empty list is a head whose two pointers lead to itself. */
struct list_head {
    struct list_head *next, *prev;
};

/* One pointer instead of two halves the size of a table of list heads. */
struct hlist_head {
    struct hlist_node *first;
};

struct hlist_node {
    /* pprev holds the address of the pointer that leads to this node, so the node can be unlinked
       without knowing its head. */
    struct hlist_node *next, **pprev;
};

#endif
