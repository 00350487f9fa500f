/* Local interrupt state of the calling context. ksim keeps one state per
 * task: "interrupts off" is what sleeping calls are checked against. */
#ifndef _LINUX_IRQFLAGS_H
#define _LINUX_IRQFLAGS_H

#include <linux/kernel.h>

#define X86_EFLAGS_IF 0x00000200UL

unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
unsigned long arch_local_save_flags(void);
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);
int ksim_irqs_disabled(void);

#define local_irq_save(flags) do { typecheck(unsigned long, flags); flags = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) do { typecheck(unsigned long, flags); arch_local_irq_restore(flags); } while (0)
#define local_save_flags(flags) do { typecheck(unsigned long, flags); flags = arch_local_save_flags(); } while (0)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() ksim_irqs_disabled()
#define irqs_disabled_flags(flags) (!((flags) & X86_EFLAGS_IF))

#endif
