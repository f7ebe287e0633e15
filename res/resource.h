//===- resource.h - Numbers of the program's resources and controls ------===//
//
// Shared by the resource script and the C++ code. Operators' documentation
// knows these numbers; they never change.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_RES_RESOURCE_H
#define TAVORIN_RES_RESOURCE_H

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_TAVORIN_DIALOG 102
#define IDR_MAINFRAME 128

#define IDM_ABOUTBOX 0x0010

#define IDC_START 1000
#define IDC_BOOTLOADER_PATH 1002
#define IDC_BOOTLOADER_BROWSE 1003
#define IDC_KERNEL_PATH 1004
#define IDC_KERNEL_BROWSE 1005
#define IDC_DRIVE_SIZE 1006
#define IDC_BOOTLOADER_FROM 1007
#define IDC_BOOTLOADER_TO 1008
#define IDC_BOOTLOADER_DRIVE 1009
#define IDC_KERNEL_FROM 1010
#define IDC_DRIVE_LETTER 1011
#define IDC_KERNEL_TO 1012
#define IDC_KERNEL_DRIVE 1013
#define IDC_ROOTFS_FROM 1014
#define IDC_ROOTFS_TO 1015
#define IDC_ROOTFS_DRIVE 1016
#define IDC_NANDBOOT_FROM 1017
#define IDC_NANDBOOT_TO 1018
#define IDC_CLEAR_ALL 1019
#define IDC_NANDBOOT_DRIVE 1020
#define IDC_ROOTFS_PATH 1022
#define IDC_ROOTFS_BROWSE 1023
#define IDC_NANDBOOT_PATH 1024
#define IDC_NANDBOOT_BROWSE 1025
#define IDC_ROOTFS_SECTOR 1041
#define IDC_NANDBOOT_SECTOR 1042

// The About box's change-history edit shares its number with the main
// dialog's size edit; they live in different templates.
#define IDC_ABOUT_HISTORY 1006

#endif // TAVORIN_RES_RESOURCE_H
