/* The calling context's preemption and interrupt nesting count, laid out as
 * the kernel's: preemption depth in bits 0-7, soft interrupts in 8-15, hard
 * interrupts in 16-19. */
#ifndef _LINUX_PREEMPT_H
#define _LINUX_PREEMPT_H

#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT 8
#define HARDIRQ_SHIFT 16
#define PREEMPT_MASK 0x000000ffU
#define SOFTIRQ_MASK 0x0000ff00U
#define HARDIRQ_MASK 0x000f0000U
#define PREEMPT_OFFSET (1U << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1U << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1U << HARDIRQ_SHIFT)

unsigned int ksim_preempt_count(void);
void ksim_preempt_count_add(int val);

#define preempt_count() ksim_preempt_count()
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_atomic() (preempt_count() != 0)

#define preempt_disable() ksim_preempt_count_add(1)
#define preempt_enable() ksim_preempt_count_add(-1)
#define preempt_enable_no_resched() preempt_enable()

#endif
