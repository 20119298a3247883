<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Brelo::Application</name>
    <message>
        <source>Error accessing the configuration file</source>
        <translation>访问配置文件时出错</translation>
    </message>
    <message>
        <source>There was an error while accessing the configuration file at %1. Please make sure the file can be accessed by your user.</source>
        <translation>访问位于 %1 的配置文件时出错。请确认您的用户可以访问该文件。</translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation>退出 %1</translation>
    </message>
</context>
<context>
    <name>main.cpp</name>
    <message>
        <source>%1 requires on a working system tray. If you are running XFCE, please follow &lt;a href=&quot;%2&quot;&gt;these instructions&lt;/a&gt;. Otherwise, please install a system tray application such as &apos;trayer&apos; and try again.</source>
        <translation>%1 需要可用的系统托盘。如果您使用 XFCE，请按照&lt;a href=&quot;%2&quot;&gt;这些说明&lt;/a&gt;操作。否则，请安装 “trayer” 等系统托盘程序后重试。</translation>
    </message>
    <message>
        <source>System Tray not available</source>
        <translation>系统托盘不可用</translation>
    </message>
</context>
<context>
    <name>Brelo::HoneyFileHelper</name>
    <message>
        <source>docx_zh_CN</source>
        <translation>000_系统文件_请勿删除</translation>
    </message>
    <message>
        <source>pdf_zh_CN</source>
        <translation>~~_系统文件_请勿删除</translation>
    </message>
    <message>
        <source>jpg_zh_CN</source>
        <translation>zzz_系统文件_请勿删除</translation>
    </message>
    <message>
        <source>docx_zh_TW</source>
        <translation>000_系統檔案_請勿刪除</translation>
    </message>
    <message>
        <source>pdf_zh_TW</source>
        <translation>~~_系統檔案_請勿刪除</translation>
    </message>
    <message>
        <source>jpg_zh_TW</source>
        <translation>zzz_系統檔案_請勿刪除</translation>
    </message>
    <message>
        <source>Honey file miss</source>
        <translation>防护文件丢失</translation>
    </message>
    <message>
        <source>Honey file error</source>
        <translation>防护文件被修改</translation>
    </message>
</context>
<context>
    <name>Brelo::AlertPermissionWidget</name>
    <message>
        <source>%1 Agent</source>
        <translation>%1 代理</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Permissions Error</source>
        <translation>无法在同步文件夹中写入勒索软件防护文件。请检查该文件夹的写入权限。</translation>
    </message>
</context>
<context>
    <name>Brelo::RansomAttackWidget</name>
    <message>
        <source>%1 Agent</source>
        <translation>%1 代理</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>your computer might now be under ransomware virus attack</source>
        <translation>您的计算机可能正在遭受勒索病毒攻击。所有文件夹的同步已暂停。请检查您的文件，确认安全后再继续同步。</translation>
    </message>
    <message>
        <source>i have read and understood the above message</source>
        <translation>我已阅读并理解上述信息，继续同步</translation>
    </message>
</context>
<context>
    <name>Brelo::DeclareRansomWidget</name>
    <message>
        <source>%1 Agent</source>
        <translation>%1 代理</translation>
    </message>
    <message>
        <source>Note</source>
        <translation>注意</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Show again</source>
        <translation>再次显示</translation>
    </message>
    <message>
        <source>Ransom declare</source>
        <translation>为防范勒索软件，每个同步文件夹中放置了几个防护文件。请勿打开、修改或删除它们；一旦它们被改动，同步将立即暂停。</translation>
    </message>
</context>
</TS>
